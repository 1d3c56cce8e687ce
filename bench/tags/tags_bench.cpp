// Reads the tag pair of every file named on standard input, one path a line, and prints
// the number of files, the number that gave a pair, and the seconds taken.

#include "prepare/audio_metadata.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main()
{
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty())
            paths.push_back(line);
    auto start = std::chrono::steady_clock::now();
    std::size_t named = 0;
    for (auto const& path : paths)
        if (kestrum::prepare::read_file_tags(path))
            ++named;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%zu %zu %.6f\n", paths.size(), named, took.count());
}
