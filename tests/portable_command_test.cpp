// The program run as its users run it, on every platform it is built for:
// through the system's command interpreter (sh, or cmd on Windows), in a
// scratch folder, its standard output, error stream, exit status and files
// examined afterwards. The real faults that only POSIX calls can make are
// in command_test.cpp.
#include "files.h"
#include "messages.h"
#include "program.h"
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Everything under a folder: each entry's path, and a file's bytes.
std::map<fs::path, std::vector<unsigned char>> snapshot(const fs::path &folder)
{
    std::map<fs::path, std::vector<unsigned char>> entries;
    for (const auto &e : fs::recursive_directory_iterator(folder)) {
        auto &bytes = entries[fs::relative(e.path(), folder)];
        if (e.is_regular_file())
            bytes = read_file(e.path());
    }
    return entries;
}

// Replaces the files `names` in `folder` by copies whose times of writing
// keep whole seconds only, as tar makes them; where there is no tar (under
// wine), by cutting the times as tar does.
void copy_keeping_whole_seconds(const fs::path &folder, const std::vector<std::string> &names)
{
#if defined(_WIN32)
    for (const auto &name : names) {
        auto t = fs::last_write_time(folder / name);
        fs::last_write_time(folder / name, std::chrono::floor<std::chrono::seconds>(t));
    }
#else
    std::string files;
    for (const auto &name : names)
        files += " " + shell_quoted(name);
    const std::string at = shell_quoted(folder.string());
    const std::string archive = shell_quoted((folder.parent_path() / "copy.tar").string());
    ASSERT_EQ(run_shell("tar -C " + at + " -cf " + archive + files + " && cd " + at + " && rm" +
                        files + " && tar -xf " + archive + " && rm " + archive),
              0)
        << "tar";
#endif
}

class PortableCommand : public Scratch
{
  protected:
    // Runs the program in `work` with `args` after its name.
    run_result run(const std::vector<std::string> &args, const std::string &tail = "")
    {
        return run_through_shell(dir, args, tail);
    }
};

// The output is the input's path with ".raw" appended, beside the input;
// only the first argument counts.
TEST_F(PortableCommand, WritesTheOutputBesideTheInput)
{
    fs::create_directory(work / "tracks");
    const struct {
        std::string input, output;
    } cases[] = {
        {"intro.str", "intro.str.raw"},
        {"intro", "intro.raw"},
        {"tracks/intro.str", "tracks/intro.str.raw"},
        {"-intro.str", "-intro.str.raw"}, // a leading dash is still a path
        {"two words.str", "two words.str.raw"},
        {"\xd0\xb6.str", "\xd0\xb6.str.raw"},         // ж
        {"\xe9\x9f\xb3.str", "\xe9\x9f\xb3.str.raw"}, // 音
        {"caf\xc3\xa9.str", "caf\xc3\xa9.str.raw"},   // é
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        auto input = random_bytes(2 * block_size + 952, seed++);
        write_file(utf8_path(c.input), input);
        auto r = run({c.input, "ignored.str", "--help"});
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_EQ(r.err, "") << c.input;
        auto output = read_file(utf8_path(c.output));
        EXPECT_EQ(output.size(), 2 * block_size) << c.input;
        EXPECT_EQ(output, reference_convert(input)) << c.input;
        EXPECT_FALSE(fs::exists(work / "ignored.str.raw")) << c.input;
        EXPECT_EQ(read_file(utf8_path(c.input)), input) << "the input is left as it was";
    }
}

// The output holds the complete blocks and nothing else, whatever stood at
// its path before.
TEST_F(PortableCommand, OutputHoldsTheCompleteBlocksOnly)
{
    const struct {
        std::size_t input_size;
        std::size_t old_output_size; // 0: no output before the run
    } cases[] = {
        {0, 0},             // an empty input gives an empty output
        {1023, 0},          // so does a partial block
        {block_size, 5000}, // an existing longer output is emptied first
        {2 * block_size + 952, 100},
    };
    // An existing output is rewritten in place: another hard link to it
    // sees the new content, and it keeps its permissions.
    const auto permissions = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    unsigned seed = 20;
    for (const auto &c : cases) {
        fs::remove(work / "x.str.raw");
        fs::remove(work / "other.raw");
        auto input = random_bytes(c.input_size, seed++);
        write_file(work / "x.str", input);
        if (c.old_output_size > 0) {
            write_file(work / "x.str.raw", random_bytes(c.old_output_size, seed++));
            fs::permissions(work / "x.str.raw", permissions);
            fs::create_hard_link(work / "x.str.raw", work / "other.raw");
        }
        auto r = run({"x.str"});
        EXPECT_EQ(r.status, 0) << c.input_size;
        EXPECT_EQ(r.out, "") << c.input_size;
        EXPECT_EQ(r.err, "") << c.input_size;
        ASSERT_TRUE(fs::exists(work / "x.str.raw")) << c.input_size;
        EXPECT_EQ(read_file(work / "x.str.raw"), reference_convert(input)) << c.input_size;
        if (c.old_output_size > 0) {
            EXPECT_EQ(read_file(work / "other.raw"), reference_convert(input))
                << c.input_size << ": the other hard link";
#if !defined(_WIN32) // Windows keeps only a read-only flag
            EXPECT_EQ(fs::status(work / "x.str.raw").permissions(), permissions) << c.input_size;
#endif
        }
    }
}

// Each way a run is refused: its one line, status 255, nothing on the error
// stream, and the folder exactly as it was, with no output created and an
// input that an output name leads back to left whole. A case whose files
// this system cannot make (a symbolic link needs a right of its own on
// Windows) is skipped.
struct refusal_case {
    const char *name;
    void (*set_up)(const fs::path &work, std::error_code &cannot);
    std::vector<std::string> args;
    std::string line;
};

void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

const refusal_case refusal_cases[] = {
    {"no_path", [](const fs::path &, std::error_code &) {}, {}, usage_line(program_under_test())},
    {"missing_input", [](const fs::path &, std::error_code &) {}, {"missing.str"}, opening_error},
    {"missing_input_beside_an_existing_output",
     [](const fs::path &w, std::error_code &) {
         write_file(w / "missing.str.raw", random_bytes(3000, 8));
     },
     {"missing.str"},
     opening_error},
    {"output_path_is_a_folder",
     [](const fs::path &w, std::error_code &) {
         write_file(w / "x.str", random_bytes(block_size, 2));
         fs::create_directory(w / "x.str.raw");
     },
     {"x.str"},
     opening_error},
    {"input_is_a_folder",
     [](const fs::path &w, std::error_code &) { fs::create_directory(w / "d"); },
     {"d"},
     opening_error},
    {"input_is_a_folder_named_with_a_slash",
     [](const fs::path &w, std::error_code &) { fs::create_directory(w / "d"); },
     {"d/"},
     opening_error},
    {"input_is_the_current_folder",
     [](const fs::path &, std::error_code &) {},
     {"."},
     opening_error},
    {"output_holding_nothing_but_the_input_s_first_bytes", // the silent start of a
                                                           // recording grown since
     [](const fs::path &w, std::error_code &) {
         auto input = std::vector<unsigned char>(2 * block_size);
         write_file(w / "x.str.raw", input);
         auto sound = random_bytes(3 * block_size, 7);
         input.insert(input.end(), sound.begin(), sound.end());
         write_file(w / "x.str", input);
     },
     {"x.str"},
     opening_error},
    {"output_is_a_hard_link_to_the_input",
     [](const fs::path &w, std::error_code &cannot) {
         write_file(w / "x.str", random_bytes(3 * block_size, 9));
         fs::create_hard_link(w / "x.str", w / "x.str.raw", cannot);
     },
     {"x.str"},
     opening_error},
    {"output_is_a_symbolic_link_to_the_input",
     [](const fs::path &w, std::error_code &cannot) {
         write_file(w / "x.str", random_bytes(3 * block_size, 9));
         fs::create_symlink("x.str", w / "x.str.raw", cannot);
     },
     {"x.str"},
     opening_error},
};

class Refusal : public PortableCommand, public ::testing::WithParamInterface<refusal_case>
{
};

TEST_P(Refusal, PrintsItsLineAndChangesNothing)
{
    const auto &c = GetParam();
    std::error_code cannot;
    c.set_up(work, cannot);
    if (cannot)
        GTEST_SKIP() << "cannot set this case up here: " << cannot.message();
    auto before = snapshot(work);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(work) == before) << "the folder changed";
}

INSTANTIATE_TEST_SUITE_P(Refusals, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<refusal_case> &info) {
                             return std::string(info.param.name);
                         });

// An earlier output that its bytes tell apart from the input, however
// much else of it looks alike, is converted over; one that already holds
// the conversion, as a silent recording's does, is left as it was.
TEST_F(PortableCommand, LookalikeOfTheInputIsConverted)
{
    const std::size_t size = 3 * batch_size + 2 * block_size;
    const std::vector<unsigned char> silence(size);
    const auto sound = random_bytes(size, 30);
    // 256 KiB of silence at both ends, which its conversion shares.
    auto silent_ends = silence;
    std::copy(sound.begin() + batch_size, sound.end() - batch_size,
              silent_ends.begin() + batch_size);
    auto changed = [&sound](std::size_t at) {
        auto bytes = sound;
        bytes[at] ^= 0x01;
        return bytes;
    };
    const struct {
        const char *what;
        std::vector<unsigned char> input;
        std::vector<unsigned char> earlier; // the output before the run; none: the
                                            // program's own conversion, an hour old
        bool whole_seconds;                 // both files, stamped in one second, copied by tar
    } cases[] = {
        {"a silent recording converted a second time", silence, {}, false},
        {"another file, its first byte changed", sound, changed(0), false},
        {"another file, its last byte changed", sound, changed(size - 1), false},
        {"silent ends and the earlier output, both copied with whole seconds", silent_ends,
         reference_convert(silent_ends), true},
    };
    for (const auto &c : cases) {
        for (const auto &e : fs::directory_iterator(work))
            fs::remove_all(e.path());
        write_file(work / "x.str", c.input);
        if (c.earlier.empty()) {
            ASSERT_EQ(run({"x.str"}).status, 0) << c.what;
            fs::last_write_time(work / "x.str.raw",
                                fs::last_write_time(work / "x.str") - std::chrono::hours(1));
        } else {
            write_file(work / "x.str.raw", c.earlier);
            fs::last_write_time(work / "x.str.raw", fs::last_write_time(work / "x.str"));
        }
        if (c.whole_seconds)
            copy_keeping_whole_seconds(work, {"x.str", "x.str.raw"});
        const auto written = fs::last_write_time(work / "x.str.raw");
        auto r = run({"x.str"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(read_file(work / "x.str.raw") == reference_convert(c.input)) << c.what;
        EXPECT_TRUE(read_file(work / "x.str") == c.input) << c.what;
        if (c.earlier.empty()) {
            EXPECT_EQ(fs::last_write_time(work / "x.str.raw"), written)
                << c.what << ": the output was written again";
        }
    }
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
