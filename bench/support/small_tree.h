// A tree of small files for the scan benchmarks: `folders` folders f0, f1, ...
// below `root`, holding `files` files x0.exe, x1.exe, ... in all.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace scx_bench {

inline void WriteSmallTree(const std::string& root, int files, int folders, size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 131 + 7);
    }
    content[0] = 'M';
    content[1] = 'Z';  // a PE's start, so classification reads its headers
    for (int folder = 0; folder < folders; ++folder) {
        const std::string path = root + "/f" + std::to_string(folder);
        std::filesystem::create_directories(path);
        for (int file = 0; file < files / folders; ++file) {
            std::ofstream(path + "/x" + std::to_string(file) + ".exe", std::ios::binary) << content;
        }
    }
}

}  // namespace scx_bench
