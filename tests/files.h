// Whole files in and out, the paths to them, and the scratch folder they
// lie in, for the tests that run the program.
#pragma once

#include <gtest/gtest.h>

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

#if defined(_WIN32)
// The same full path marked with \\?\, so that a name such as nul.str is
// the file itself, not a device, when a test makes, reads or removes it.
inline std::filesystem::path literal(std::filesystem::path full)
{
    return std::filesystem::path(L"\\\\?\\" + full.make_preferred().wstring());
}
#endif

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

// A test's own scratch folder, `dir`, made for it alone, with `work` in it,
// where the program runs and the test works; removed with all it holds when
// the test ends. A test that must leave it (a mount that stays in it)
// empties `dir` first.
class Scratch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir = make_scratch_folder("str_to_raw_test");
        ASSERT_FALSE(dir.empty()) << "cannot make a scratch folder";
        work = dir / "work";
        std::filesystem::create_directory(work);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(work);
    }

    // Out of the folder first: Windows removes no folder a process is in.
    void TearDown() override
    {
        if (!previous.empty())
            std::filesystem::current_path(previous);
        if (dir.empty())
            return;
        std::error_code failed;
#if defined(_WIN32)
        std::filesystem::remove_all(literal(dir), failed);
#else
        std::filesystem::remove_all(dir, failed);
#endif
        if (failed)
            ADD_FAILURE() << "cannot remove the scratch folder " << dir << ": " << failed.message();
    }

    std::filesystem::path dir, work;

  private:
    std::filesystem::path previous;
};
