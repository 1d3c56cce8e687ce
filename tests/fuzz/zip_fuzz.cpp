// libFuzzer target: arbitrary bytes go to the ZIP reader in memory and, written to a file,
// to extract_zip_ftp into a scratch folder. Besides crashes and hangs it stops on any
// file system object outside the destination, and on anything inside it that is not a
// folder or a regular file.

#include "base/tempdir.hpp"
#include "prepare/archive_prepare.hpp"
#include "zip/zip.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// True when everything below `root` is a folder or a regular file. Entry names may nest
// deeper than PATH_MAX and the open file limit allow, so the walk holds one folder open,
// steps down by name and back up by "..".
bool only_folders_and_files(fs::path const& root)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    check(fd >= 0, "the destination cannot be opened");
    std::vector<std::vector<std::string>> pending(1);
    auto list = [&](std::vector<std::string>& folders) {
        DIR* listing = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        check(listing != nullptr, "a folder cannot be listed");
        bool fine = true;
        while (dirent* item = ::readdir(listing)) {
            std::string_view name = item->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            check(::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0, "an entry cannot be examined");
            if (S_ISDIR(st.st_mode))
                folders.emplace_back(name);
            else
                fine = fine && S_ISREG(st.st_mode);
        }
        ::closedir(listing);
        return fine;
    };
    bool fine = list(pending.back());
    while (fine && !pending.empty()) {
        if (pending.back().empty()) {
            pending.pop_back();
            if (!pending.empty()) {
                int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                check(parent >= 0, "a parent folder cannot be opened");
                ::close(fd);
                fd = parent;
            }
            continue;
        }
        std::string name = std::move(pending.back().back());
        pending.back().pop_back();
        int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        check(child >= 0, "a folder cannot be opened");
        ::close(fd);
        fd = child;
        pending.emplace_back();
        fine = list(pending.back());
    }
    ::close(fd);
    return fine;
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
    (void)prepare::extract_zip_ftp(archive, dest);

    check(names_in(work()) == std::set<std::string> { "r" }, "something was written beside the scratch folder");
    check(names_in(root) == std::set<std::string> { "dest", "guard", "in.zip" },
        "something was written beside the destination");
    check(fs::is_empty(guard), "something was written into the guard folder");
    check(only_folders_and_files(dest), "the unpacking made a link or a special file");
    check(remove_tree(dest).has_value(), "the destination could not be removed");
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    read_all(data, size);
    extract(data, size);
    return 0;
}
