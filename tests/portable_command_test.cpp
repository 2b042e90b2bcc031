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

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/loop.h>
#endif
#endif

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

// The ordinary uses of the command, each run twice in a row as users run
// it again: over what an earlier run or the user left at the output path,
// then over its own output. Every change to the same-file guard must pass
// them all: a guard that refuses one of them refuses a user who did nothing
// wrong. A row that needs what this system lacks (a POSIX shell, FIFOs, a
// loop device, the right to make a symbolic link) is skipped, saying why.
enum class recording_kind {
    sound,   // random bytes, partial block and all
    silence, // zeros: its conversion is itself
    nothing, // a device that ends at once
};

// What the output must have kept besides the conversion.
enum class kept {
    nothing_more,
    time_of_writing, // the second run writes nothing: the output already holds it
    permissions,
    hard_link,     // work/copies/kept.raw, another name for the output
    symbolic_link, // x.str.raw leads to dir/elsewhere/kept.raw
};

// The scratch a row sets up in, and what the test undoes at its end.
struct use_scratch {
    fs::path dir, work;
    int loop_number = -1; // a loop device to detach
};

struct ordinary_use {
    const char *name;
    recording_kind recording;
    // Makes what the row starts from: work/x.str already holds the
    // recording. Returns why this system cannot, or an empty string.
    std::string (*set_up)(use_scratch *s, const std::vector<unsigned char> &recording);
    // POSIX shell lines run in work, each str_to_raw in them the program
    // under test; nullptr: "str_to_raw x.str" through the system's own
    // command interpreter.
    const char *script;
    const char *source; // the file whose bytes the runs read, unchanged by them
    const char *output; // where the conversion is left; a .wav is sox's
    kept what;
};

void PrintTo(const ordinary_use &c, std::ostream *os)
{
    *os << c.name;
}

std::string nothing_to_set_up(use_scratch *, const std::vector<unsigned char> &)
{
    return "";
}

// The earlier output of another recording, left at the output path.
std::string earlier_output_of_another_recording(use_scratch *s, const std::vector<unsigned char> &)
{
    write_file(s->work / "x.str.raw", reference_convert(random_bytes(7 * block_size, 51)));
    return "";
}

// x.str is a FIFO; the recording is in recording.str, which the row's
// script feeds into it.
std::string fifo_input(use_scratch *s, const std::vector<unsigned char> &)
{
#if defined(_WIN32)
    (void)s;
    return "no FIFOs on Windows";
#else
    fs::rename(s->work / "x.str", s->work / "recording.str");
    if (mkfifo((s->work / "x.str").c_str(), 0600) != 0)
        return why_not("cannot make a FIFO");
    return "";
#endif
}

// The manual's streaming example: a compressed stream file in tracks/.
std::string compressed_recording(use_scratch *s, const std::vector<unsigned char> &)
{
#if defined(_WIN32)
    (void)s;
    return "the manual's streaming example is for a POSIX shell";
#else
    for (const char *tool : {"gzip", "sox", "timeout"})
        if (!installed(tool))
            return std::string(tool) + " is not installed";
    fs::create_directories(s->work / "tracks");
    fs::rename(s->work / "x.str", s->work / "tracks" / "intro.str");
    if (run_shell("gzip -n " + shell_quoted((s->work / "tracks" / "intro.str").string())) != 0)
        return "gzip failed";
    return "";
#endif
}

// The same, with the output of an earlier conversion of another intro.str
// as a file still at the output path, which mkfifo then leaves as it is.
std::string compressed_recording_and_a_leftover_output(use_scratch *s,
                                                       const std::vector<unsigned char> &recording)
{
    std::string why = compressed_recording(s, recording);
    if (why.empty())
        write_file(s->work / "intro.str.raw", reference_convert(random_bytes(7 * block_size, 51)));
    return why;
}

// x.str leads to /dev/null, a device that ends at once, over an earlier
// output of a recording.
std::string null_device_input(use_scratch *s, const std::vector<unsigned char> &recording)
{
#if defined(_WIN32)
    (void)s;
    (void)recording;
    return "the device row needs /dev/null";
#else
    earlier_output_of_another_recording(s, recording);
    fs::remove(s->work / "x.str");
    fs::create_symlink("/dev/null", s->work / "x.str");
    return "";
#endif
}

// x.str leads to a read-only loop device over recording.str, as a card's
// block device is read, over an earlier output of another recording.
std::string block_device_input(use_scratch *s, const std::vector<unsigned char> &recording)
{
#if defined(__linux__)
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return why_not("no loop devices here");
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    close(control);
    if (n < 0)
        return why_not("no free loop device");
    const std::string device = "/dev/loop" + std::to_string(n);
    fs::rename(s->work / "x.str", s->work / "recording.str");
    int loop = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    int image = open((s->work / "recording.str").c_str(), O_RDONLY | O_CLOEXEC);
    bool attached = loop >= 0 && image >= 0 && ioctl(loop, LOOP_SET_FD, image) == 0;
    if (attached)
        s->loop_number = n;
    std::string why = attached ? "" : why_not("cannot attach a loop device");
    if (image >= 0)
        close(image);
    if (loop >= 0)
        close(loop);
    if (!why.empty())
        return why;
    earlier_output_of_another_recording(s, recording);
    fs::create_symlink(device, s->work / "x.str");
    return "";
#else
    (void)s;
    (void)recording;
    return "loop devices are Linux's";
#endif
}

const auto kept_permissions =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

std::string earlier_output_with_permissions(use_scratch *s,
                                            const std::vector<unsigned char> &recording)
{
    earlier_output_of_another_recording(s, recording);
    fs::permissions(s->work / "x.str.raw", kept_permissions);
    return "";
}

std::string earlier_output_with_another_hard_link(use_scratch *s,
                                                  const std::vector<unsigned char> &recording)
{
    earlier_output_of_another_recording(s, recording);
    fs::create_directories(s->work / "copies");
    std::error_code cannot;
    fs::create_hard_link(s->work / "x.str.raw", s->work / "copies" / "kept.raw", cannot);
    return cannot ? "cannot make a hard link: " + cannot.message() : "";
}

std::string output_a_symbolic_link_elsewhere(use_scratch *s, const std::vector<unsigned char> &)
{
    fs::create_directories(s->dir / "elsewhere");
    write_file(s->dir / "elsewhere" / "kept.raw", random_bytes(3 * block_size, 52));
    std::error_code cannot;
    fs::create_symlink(s->dir / "elsewhere" / "kept.raw", s->work / "x.str.raw", cannot);
    return cannot ? "cannot make a symbolic link: " + cannot.message() : "";
}

// The recording has grown since the output of its first part was made.
std::string grown_recording(use_scratch *s, const std::vector<unsigned char> &recording)
{
    write_file(s->work / "x.str.raw", reference_convert(recording.data(), 2 * block_size));
    return "";
}

// Fed by a writer of its own, as a program producing the stream feeds it.
const char *const fifo_script = "cat recording.str >x.str &\n"
                                "str_to_raw x.str\n"
                                "wait\n";

// doc/str_to_raw.1, EXAMPLES, "Streaming through named pipes", as printed.
const char *const streaming_example =
    "mkfifo intro.str intro.str.raw\n"
    "gzip -dc tracks/intro.str.gz >intro.str &\n"
    "sox -t raw -r 8000 -e signed -b 16 -c 2 -L intro.str.raw intro.wav &\n"
    "str_to_raw intro.str\n"
    "wait\n"
    "rm intro.str intro.str.raw\n";

// The same but its last line, so that the output a run leaves is seen: over
// a regular output mkfifo makes only the input's FIFO, and sox reads
// whatever the file holds when it starts.
const char *const streaming_example_kept =
    "mkfifo intro.str intro.str.raw\n"
    "gzip -dc tracks/intro.str.gz >intro.str &\n"
    "sox -t raw -r 8000 -e signed -b 16 -c 2 -L intro.str.raw intro.wav &\n"
    "str_to_raw intro.str\n"
    "wait\n";

const ordinary_use ordinary_uses[] = {
    {"run_again", recording_kind::sound, nothing_to_set_up, nullptr, "x.str", "x.str.raw",
     kept::nothing_more},
    {"run_again_over_another_recording_s_output", recording_kind::sound,
     earlier_output_of_another_recording, nullptr, "x.str", "x.str.raw", kept::nothing_more},
    {"run_again_from_a_fifo", recording_kind::sound, fifo_input, fifo_script, "recording.str",
     "x.str.raw", kept::nothing_more},
    {"run_again_from_a_device_that_ends_at_once", recording_kind::nothing, null_device_input,
     nullptr, "x.str", "x.str.raw", kept::nothing_more},
    {"run_again_from_a_block_device", recording_kind::sound, block_device_input, nullptr,
     "recording.str", "x.str.raw", kept::nothing_more},
    {"streaming_example_twice", recording_kind::sound, compressed_recording, streaming_example,
     "tracks/intro.str.gz", "intro.wav", kept::nothing_more},
    {"streaming_example_twice_over_a_leftover_output", recording_kind::sound,
     compressed_recording_and_a_leftover_output, streaming_example_kept, "tracks/intro.str.gz",
     "intro.str.raw", kept::nothing_more},
    {"silence_run_again", recording_kind::silence, nothing_to_set_up, nullptr, "x.str", "x.str.raw",
     kept::time_of_writing},
    {"grown_recording_over_its_earlier_output", recording_kind::sound, grown_recording, nullptr,
     "x.str", "x.str.raw", kept::nothing_more},
    {"output_with_its_permissions", recording_kind::sound, earlier_output_with_permissions, nullptr,
     "x.str", "x.str.raw", kept::permissions},
    {"output_with_another_hard_link", recording_kind::sound, earlier_output_with_another_hard_link,
     nullptr, "x.str", "x.str.raw", kept::hard_link},
    {"output_a_symbolic_link_to_a_file_elsewhere", recording_kind::sound,
     output_a_symbolic_link_elsewhere, nullptr, "x.str", "x.str.raw", kept::symbolic_link},
};

class OrdinaryUse : public PortableCommand, public ::testing::WithParamInterface<ordinary_use>
{
  protected:
    void TearDown() override
    {
#if !defined(_WIN32)
        // A writer or reader of a FIFO that a failed run never met is sent
        // away, so that no process outlives the test.
        for (const char *name : {"x.str", "intro.str", "intro.str.raw"}) {
            struct stat st = {};
            const fs::path fifo = work / name;
            if (lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                continue;
            for (int access : {O_RDONLY, O_WRONLY}) {
                int fd = open(fifo.c_str(), access | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
            }
        }
#endif
#if defined(__linux__)
        if (scratch.loop_number >= 0) {
            int loop = open(("/dev/loop" + std::to_string(scratch.loop_number)).c_str(),
                            O_RDONLY | O_CLOEXEC);
            ioctl(loop, LOOP_CLR_FD, 0);
            close(loop);
        }
#endif
        PortableCommand::TearDown();
    }

    // Runs the row's script, its str_to_raw the program under test, whose
    // status, standard output and error stream are each run's, in that
    // order, in the scratch folder's files.
    run_result run_script(const char *script)
    {
#if defined(_WIN32)
        (void)script;
        return {};
#else
        for (const char *name : {"status.txt", "out.txt", "err.txt"})
            fs::remove(dir / name);
        const std::string at = dir.string();
        std::string program = STR_TO_RAW_LAUNCHER;
        program.append(" ").append(shell_quoted(program_under_test()));
        std::string function = "str_to_raw() { " + program + " \"$@\" >>" +
                               shell_quoted(at + "/out.txt") + " 2>>" +
                               shell_quoted(at + "/err.txt") + "; echo $? >>" +
                               shell_quoted(at + "/status.txt") + "; }\n";
        run_shell("cd " + shell_quoted(work.string()) + " && timeout -k 5 50 sh -c " +
                  shell_quoted(function + script) + " >" + shell_quoted(at + "/script.log") +
                  " 2>&1");
        run_result r;
        auto status = read_file(dir / "status.txt");
        auto out = read_file(dir / "out.txt");
        auto err = read_file(dir / "err.txt");
        std::string status_text(status.begin(), status.end());
        r.status = status_text.empty() ? -1 : std::stoi(status_text);
        if (status_text != std::to_string(r.status) + "\n")
            r.status = -1; // not run once
        r.out.assign(out.begin(), out.end());
        r.err.assign(err.begin(), err.end());
        return r;
#endif
    }

    // The conversion as the row's output holds it: sox's WAV file decoded
    // back to its samples.
    std::vector<unsigned char> output_bytes(const char *output)
    {
        const fs::path path = work / output;
        if (path.extension() != ".wav")
            return read_file(path);
        const fs::path samples = dir / "samples.raw";
        fs::remove(samples);
        run_shell("sox " + shell_quoted(path.string()) + " -t raw " +
                  shell_quoted(samples.string()));
        return read_file(samples);
    }

    use_scratch scratch;
};

TEST_P(OrdinaryUse, ConvertsEveryTimeAndKeepsTheOutput)
{
    const auto &c = GetParam();
    std::vector<unsigned char> recording;
    if (c.recording == recording_kind::sound)
        recording = random_bytes(5 * block_size + 300, 50);
    else if (c.recording == recording_kind::silence)
        recording.assign(5 * block_size + 300, 0);
    write_file(work / "x.str", recording);
    scratch.dir = dir;
    scratch.work = work;
    if (auto why = c.set_up(&scratch, recording); !why.empty())
        GTEST_SKIP() << why;
    const auto source = read_file(work / c.source);
    const auto expected = reference_convert(recording);
    fs::file_time_type written{};
    for (int round = 1; round <= 2; ++round) {
        auto r = c.script != nullptr ? run_script(c.script) : run({"x.str"});
        EXPECT_EQ(r.status, 0) << "run " << round;
        EXPECT_EQ(r.out, "") << "run " << round;
        EXPECT_EQ(r.err, "") << "run " << round;
        EXPECT_TRUE(output_bytes(c.output) == expected) << "run " << round;
        EXPECT_TRUE(read_file(work / c.source) == source) << "the input, run " << round;
        const fs::path output = work / c.output;
        switch (c.what) {
        case kept::nothing_more:
            break;
        case kept::time_of_writing:
            // An hour back after the first run, so that a second writing shows.
            if (round == 1) {
                fs::last_write_time(output, fs::last_write_time(output) - std::chrono::hours(1));
                written = fs::last_write_time(output);
            } else {
                EXPECT_EQ(fs::last_write_time(output), written) << "the output was written again";
            }
            break;
        case kept::permissions:
#if !defined(_WIN32) // Windows keeps only a read-only flag
            EXPECT_EQ(fs::status(output).permissions(), kept_permissions) << "run " << round;
#endif
            break;
        case kept::hard_link:
            EXPECT_TRUE(fs::equivalent(output, work / "copies" / "kept.raw")) << "run " << round;
            EXPECT_TRUE(read_file(work / "copies" / "kept.raw") == expected) << "run " << round;
            break;
        case kept::symbolic_link:
            EXPECT_TRUE(fs::is_symlink(output)) << "run " << round;
            EXPECT_TRUE(read_file(dir / "elsewhere" / "kept.raw") == expected) << "run " << round;
            break;
        }
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Uses, OrdinaryUse, ::testing::ValuesIn(ordinary_uses),
                         [](const ::testing::TestParamInfo<ordinary_use> &info) {
                             return std::string(info.param.name);
                         });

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
