#include "base/tempdir.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <sys/stat.h>

namespace kestrum {

Result<TempDir> TempDir::create()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return fail(ec.message());
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i)
            name += alphabet[pick(rng)];
        auto path = base / name;
        if (::mkdir(path.c_str(), 0700) == 0)
            return TempDir(std::move(path));
        if (errno != EEXIST)
            return fail(std::strerror(errno));
    }
    return fail(std::strerror(EEXIST));
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {}))
{
}

TempDir& TempDir::operator=(TempDir&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}
