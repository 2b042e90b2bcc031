// Whole files in and out, and the paths to them, for the tests that run
// the program.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A path given in UTF-8, the way the program takes its arguments.
inline std::filesystem::path utf8_path(const std::string &name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

inline std::vector<unsigned char> read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
