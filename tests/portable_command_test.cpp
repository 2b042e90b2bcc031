// The program run as its users run it, on every platform it is built for:
// through the system's command interpreter (sh, or cmd on Windows), in a
// scratch folder, its standard output and exit status examined afterwards.
#include "files.h"
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace
{

#if defined(_WIN32)
const std::string eol = "\r\n"; // standard output is a text stream there
#else
const std::string eol = "\n";
#endif
const std::string opening_error = "Error opening input/output files" + eol;

// A file name given in UTF-8, the way the program takes its arguments.
fs::path utf8_path(const std::string &name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

struct run_result {
    int status = -1;
    std::string out;
};

// Runs `command` through the command interpreter and returns its exit
// status. On Windows the interpreter is given the UTF-16 text, so that any
// name reaches the program.
int run_shell(const std::string &command)
{
#if defined(_WIN32)
    int n = MultiByteToWideChar(CP_UTF8, 0, command.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, command.c_str(), -1, wide.data(), n);
    // cmd /c drops the outermost quotes, so the whole line gets a pair.
    return _wsystem((L"\"" + std::wstring(wide.c_str()) + L"\"").c_str());
#else
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

std::string quoted(const std::string &word)
{
#if defined(_WIN32)
    return "\"" + word + "\"";
#else
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
#endif
}

class PortableCommand : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / (std::string("str_to_raw_portable_") + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        previous = fs::current_path();
        fs::current_path(dir);
    }

    void TearDown() override
    {
        fs::current_path(previous);
        fs::remove_all(dir);
    }

    // Runs the program with `args` after its name, in the scratch folder.
    run_result run(const std::vector<std::string> &args, const std::string &tail = "")
    {
        // Appended piece by piece: g++ 12 takes "a" + b for an overlapping
        // copy here and warns.
        std::string command = STR_TO_RAW_LAUNCHER;
        command.append(" ").append(quoted(STR_TO_RAW_PROGRAM));
        for (const auto &a : args)
            command.append(" ").append(quoted(a));
        command.append(" >out.txt").append(tail);
        run_result r;
        r.status = run_shell(command);
        auto bytes = read_file(dir / "out.txt");
        r.out.assign(bytes.begin(), bytes.end());
        return r;
    }

    fs::path dir, previous;
};

TEST_F(PortableCommand, ConvertsFilesOfAnyName)
{
    const std::string names[] = {"intro.str",
                                 "two words.str",
                                 "intro",
                                 "\xd0\xb6.str" /* ж */,
                                 "\xe9\x9f\xb3.str" /* 音 */,
                                 "caf\xc3\xa9.str" /* é */};
    unsigned seed = 30;
    for (const auto &name : names) {
        auto input = random_bytes(2 * block_size + 952, seed++);
        write_file(utf8_path(name), input);
        auto r = run({name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(read_file(utf8_path(name + ".raw")), reference_convert(input)) << name;
        EXPECT_EQ(read_file(utf8_path(name)), input) << name;
    }
}

TEST_F(PortableCommand, FailuresPrintTheirLineAndEndWith255)
{
    auto r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("Usage: ", 0), 0U) << r.out;
    EXPECT_NE(r.out.find(" <path_to_file.str>" + eol), std::string::npos) << r.out;

    r = run({"missing.str"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening_error);
    EXPECT_FALSE(fs::exists(dir / "missing.str.raw"));

    write_file(dir / "x.str", random_bytes(block_size, 31));
    fs::create_directory(dir / "x.str.raw");
    r = run({"x.str"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening_error);
}

// An output name that leads back to the input must never empty it.
TEST_F(PortableCommand, OutputHardLinkedToTheInputIsRefused)
{
    auto input = random_bytes(3 * block_size, 32);
    write_file(dir / "x.str", input);
    fs::create_hard_link(dir / "x.str", dir / "x.str.raw");
    auto r = run({"x.str"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(read_file(dir / "x.str"), input);
}

TEST_F(PortableCommand, OutputSymlinkedToTheInputIsRefused)
{
    auto input = random_bytes(3 * block_size, 33);
    write_file(dir / "x.str", input);
    std::error_code no_symlinks;
    fs::create_symlink("x.str", dir / "x.str.raw", no_symlinks);
    if (no_symlinks)
        GTEST_SKIP() << "no symbolic links here: " << no_symlinks.message();
    auto r = run({"x.str"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(read_file(dir / "x.str"), input);
}

#if defined(_WIN32)
// Batch files test failure with "if errorlevel 1", which means "1 or more":
// a status of -1 would slip through.
TEST_F(PortableCommand, ErrorlevelSeesAFailure)
{
    auto r = run({"missing.str"}, " & if errorlevel 1 exit 7");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, opening_error);
}
#endif

} // namespace
