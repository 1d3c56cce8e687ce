/*
 * Provides the fixture folder and a whole-file reader for the ZIP tests. dir() keeps a
 * function-local static whose constructor creates a temporary folder and runs the Python script
 * into it, aborting the process if either step fails. Its destructor deletes the folder at static
 * teardown. read_file returns a file's bytes, or an empty string if it cannot be opened.
 */
#pragma once

// The ZIP fixtures, made once per test process by tests/fixtures/zip/make_fixtures.py
// (7-Zip, Info-ZIP, Python's zipfile) into a folder that goes when the process ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrum::testing {

class ZipFixtures {
public:
    static std::filesystem::path const& dir()
    {
        static ZipFixtures fixtures;
        return fixtures.dir_;
    }

    static std::string read_file(std::filesystem::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }

private:
    ZipFixtures()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-zip-fixtures-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable before it
        // is copied into dir_.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir_ = pattern;
        std::string command = "/usr/bin/python3 '" KESTRUM_SOURCE_DIR "/tests/fixtures/zip/make_fixtures.py' '"
            + dir_.string() + "' --big";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "making the ZIP fixtures failed: %s\n", command.c_str());
            std::abort();
        }
    }
    ~ZipFixtures()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
};

}
