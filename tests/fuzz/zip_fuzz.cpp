// libFuzzer target: arbitrary bytes go to the ZIP reader in memory and, written to a file,
// to extract_zip_ftp into a scratch folder. Besides crashes and hangs it stops on any
// file system object outside the destination, and on anything inside it that is not a
// folder or a regular file.

#include "prepare/archive_prepare.hpp"
#include "zip/zip.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/resource.h>

namespace fs = std::filesystem;
using namespace kestrum;

namespace {

// Decompression bombs are valid archives; the bounds only keep each run short.
constexpr std::uint64_t kReadLimit = 64ull << 20;
constexpr rlim_t kFileSizeLimit = 32ull << 20;

fs::path const& work()
{
    static fs::path const path = [] {
        std::string pattern = (fs::temp_directory_path() / "kestrum-zip-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        // A write past the limit fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { kFileSizeLimit, kFileSizeLimit };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return fs::path(pattern);
    }();
    return path;
}

void read_all(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::byte> bytes(
        reinterpret_cast<std::byte const*>(data), reinterpret_cast<std::byte const*>(data) + size);
    auto archive = zip::Archive::open(std::make_shared<zip::MemorySource>(std::move(bytes)));
    if (!archive)
        return;
    std::uint64_t total = 0;
    std::array<std::byte, 8192> buffer;
    for (std::size_t i = 0; i < archive->size() && total < kReadLimit; ++i) {
        (void)archive->open_record(i);
        auto reader = archive->open_entry(i);
        if (!reader)
            continue;
        while (total < kReadLimit) {
            auto got = reader->read(buffer);
            if (!got || *got == 0)
                break;
            total += *got;
        }
    }
}

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& item : fs::directory_iterator(folder))
        names.insert(item.path().filename().string());
    return names;
}

void check(bool ok, char const* what)
{
    if (!ok) {
        std::fprintf(stderr, "zip_fuzz: %s\n", what);
        std::abort();
    }
}

void extract(std::uint8_t const* data, std::size_t size)
{
    auto const root = work() / "r";
    auto const dest = root / "dest";
    auto const guard = root / "guard";
    auto const archive = root / "in.zip";
    fs::create_directories(dest);
    fs::create_directories(guard);
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    (void)extract_zip_ftp(archive, dest);

    check(names_in(work()) == std::set<std::string> { "r" }, "something was written beside the scratch folder");
    check(names_in(root) == std::set<std::string> { "dest", "guard", "in.zip" },
        "something was written beside the destination");
    check(fs::is_empty(guard), "something was written into the guard folder");
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        auto status = it->symlink_status();
        check(fs::is_directory(status) || fs::is_regular_file(status), "the unpacking made a link or a special file");
    }
    fs::remove_all(dest);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    read_all(data, size);
    extract(data, size);
    return 0;
}
