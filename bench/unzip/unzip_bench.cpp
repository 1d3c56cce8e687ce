// Unpacks one archive with extract_zip_ftp, for bench/unzip/run.sh:
//   zip_unzip_bench ARCHIVE DEST
// DEST must exist; the time is taken by the script around the whole process.

#include "prepare/archive_prepare.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zip_unzip_bench ARCHIVE DEST\n");
        return 2;
    }
    auto unpacked = kestrum::prepare::extract_zip_ftp(argv[1], argv[2]);
    if (!unpacked) {
        std::fprintf(stderr, "%s\n", unpacked.error().c_str());
        return 1;
    }
    return 0;
}
