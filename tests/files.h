// Whole files in and out, and the paths to them, for the tests that run
// the program.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <random>
#else
#include <cstdlib>
#endif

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

// A new, empty folder of this test's own under the temporary folder the
// environment names (TMPDIR; TMP or TEMP on Windows), named from `prefix`
// and a random part, so that two runs of the tests at once never meet in
// one. Returns an empty path when none can be made.
inline std::filesystem::path make_scratch_folder(const std::string &prefix)
{
    std::error_code failed;
    auto base = std::filesystem::temp_directory_path(failed);
    if (failed)
        return {};
#if defined(_WIN32)
    // No mkdtemp here: a random name, taken only if no folder had it.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto folder = base / (prefix + "." + std::to_string(random()));
        if (std::filesystem::create_directory(folder, failed))
            return folder;
    }
    return {};
#else
    std::string pattern = (base / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
#endif
}
