// The program run as its users run it, met by real faults that POSIX calls
// can make: a file-size limit, /dev/full, a small tmpfs that fills up,
// FIFOs, a link made by another process, and a filesystem of our own whose
// reads fail, end early or hang, and whose output fails at close. What runs
// on every platform is in portable_command_test.cpp.
#include "files.h"
#include "messages.h"
#include "program.h"
#include "random_bytes.h"
#include "reference.h"
#include "view_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

namespace fs = std::filesystem;

namespace
{

class Command : public Scratch
{
  protected:
    // The mounts go first, last first; the scratch folder goes only once
    // nothing is mounted in it, so that no file is removed through a mount.
    void TearDown() override
    {
        unmount_all();
        Scratch::TearDown();
    }

    // Undoes the mounts, last first. One that stays keeps the scratch
    // folder from being removed.
    void unmount_all()
    {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            if (!unmount(*it)) {
                ADD_FAILURE() << "cannot unmount " << *it;
                dir.clear();
            }
        }
        mounts.clear();
    }

    // Mounts a tmpfs of `size` at `at`, to be unmounted when the test ends.
    // Returns an empty string, or why it cannot be mounted here.
    std::string mount_tmpfs(const fs::path &at, const char *size)
    {
        fs::create_directories(at);
        std::string options = std::string("size=") + size;
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return why_not("cannot mount a tmpfs");
        mounts.push_back(at);
        return "";
    }

    run_result run(const std::vector<std::string> &args,
                   const char *name = program_under_test().c_str(),
                   std::optional<rlim_t> file_size_limit = std::nullopt)
    {
        return run_program(work, args, name, file_size_limit);
    }

    std::vector<fs::path> mounts; // unmounted, last first, when the test ends
};

// The usage line shows the name the program was started under, which only
// exec can choose; with no name at all it says str_to_raw.
TEST_F(Command, UsageShowsTheNameAsInvoked)
{
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"convert me", usage_line("convert me")},
        {nullptr, usage_line("str_to_raw")},
    };
    for (const auto &c : cases) {
        if (c.name == nullptr && emulated())
            continue; // an emulator always hands the program a name
        auto r = run({}, c.name);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(work));
    }
}

// A FIFO hands its bytes over in whatever pieces the writer made, so reads
// come back short; the output must not notice.
TEST_F(Command, ConvertsFromAFifoFedInOddPieces)
{
    auto input = random_bytes(3 * batch_size + 5 * block_size + 333, 21);
    ASSERT_EQ(mkfifo((work / "x.str").c_str(), 0600), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open((work / "x.str").c_str(), O_WRONLY);
        for (std::size_t at = 0; fd >= 0 && at < input.size();) {
            std::size_t n = std::min<std::size_t>(777, input.size() - at);
            ssize_t put = write(fd, input.data() + at, n);
            if (put <= 0)
                _exit(1);
            at += static_cast<std::size_t>(put);
        }
        _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
    }
    auto r = run({"x.str"});
    // Should the program not have started, the writer still waits for a
    // reader: one that opens and leaves at once sends it away.
    close(open((work / "x.str").c_str(), O_RDONLY | O_NONBLOCK));
    int wstatus = 0;
    waitpid(writer, &wstatus, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(work / "x.str.raw") == reference_convert(input));
}

// A FIFO whose output path is a link back to it: refused by its identity,
// with nothing read or written, rather than converted into itself.
TEST_F(Command, FifoLinkedToItselfIsRefused)
{
    auto input = random_bytes(3 * block_size, 22);
    ASSERT_EQ(mkfifo((work / "x.str").c_str(), 0600), 0);
    fs::create_symlink("x.str", work / "x.str.raw");
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open((work / "x.str").c_str(), O_WRONLY);
        bool written =
            fd >= 0 && write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
        _exit(written && close(fd) == 0 ? 0 : 1);
    }
    auto r = run({"x.str"});
    // The writer leaves once a reader has come and gone.
    close(open((work / "x.str").c_str(), O_RDONLY | O_NONBLOCK));
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(r.status, 255);
}

TEST_F(Command, ReadErrorIsReported)
{
    // The first read of a process's own memory, at address 0, fails with EIO.
    fs::create_symlink("/proc/self/mem", work / "x.str");
    auto r = run({"x.str"});
    EXPECT_EQ(r.out, reading_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(work / "x.str.raw"), 0U);
}

// Where the output of a write that fails goes.
enum class output_place {
    file,        // work/x.str.raw, under a file-size limit on the run
    full_device, // /dev/full, where every write fails
    small_tmpfs, // a real filesystem of 64 KiB, which fills up midway
};

struct write_fault_case {
    const char *name;
    output_place place;
    std::size_t input_size;
    std::optional<rlim_t> limit; // the run's file-size limit
};

void PrintTo(const write_fault_case &c, std::ostream *os)
{
    *os << c.name;
}

// The input under a file-size limit, and the size of its output.
const std::size_t limited_input = 3 * batch_size + 5 * block_size + 77;
const std::size_t limited_output = converted_size(limited_input);

const write_fault_case write_fault_cases[] = {
    {"full_device_one_block", output_place::full_device, block_size, std::nullopt},
    {"full_device_several_batches", output_place::full_device, 3 * batch_size + 100, std::nullopt},
    {"size_limit_0", output_place::file, limited_input, 0},
    {"size_limit_100", output_place::file, limited_input, 100},
    {"size_limit_1023", output_place::file, limited_input, 1023},
    {"size_limit_1024", output_place::file, limited_input, 1024},
    {"size_limit_4096", output_place::file, limited_input, 4096},
    {"size_limit_one_batch", output_place::file, limited_input, batch_size},
    {"size_limit_one_batch_and_a_half_block", output_place::file, limited_input, batch_size + 512},
    {"size_limit_one_byte_short", output_place::file, limited_input, limited_output - 1},
    {"size_limit_the_output_just_fits", output_place::file, limited_input, limited_output},
    {"filesystem_that_fills_up", output_place::small_tmpfs, 200 * block_size + 10, std::nullopt},
};

// A write that fails part-way, under the shell's default SIGXFSZ where a
// file-size limit is met, which would kill the run: the run must say so,
// and the output must hold the start of the right bytes, no more than the
// limit. A limit the output just fits in is no failure.
class WriteThatFails : public Command, public ::testing::WithParamInterface<write_fault_case>
{
};

TEST_P(WriteThatFails, IsReportedWithACorrectPrefix)
{
    const auto &c = GetParam();
    auto input = random_bytes(c.input_size, 12);
    auto expected = reference_convert(input);
    write_file(work / "x.str", input);
    fs::path output = work / "x.str.raw";
    if (c.place == output_place::full_device) {
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0)
            GTEST_SKIP() << why_not("cannot open /dev/full for writing");
        close(full);
        fs::create_symlink("/dev/full", output);
    } else if (c.place == output_place::small_tmpfs) {
        if (auto why = mount_tmpfs(work / "small", "64k"); !why.empty())
            GTEST_SKIP() << why << "; the full-disk case is covered through /dev/full";
        output = work / "small" / "x.str.raw";
        fs::create_symlink(output, work / "x.str.raw");
    }
    const bool fails = c.place != output_place::file || *c.limit < expected.size();
    auto r = run({"x.str"}, program_under_test().c_str(), c.limit);
    EXPECT_EQ(r.out, fails ? writing_error : "");
    EXPECT_EQ(r.status, fails ? 255 : 0);
    EXPECT_EQ(r.err, "");
    if (c.place == output_place::full_device)
        return; // whose reads never end
    auto written = read_file(output);
    if (!fails) {
        EXPECT_EQ(written, expected);
        return;
    }
    EXPECT_LT(written.size(), expected.size());
    if (c.limit) {
        EXPECT_LE(written.size(), *c.limit);
    }
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteThatFails, ::testing::ValuesIn(write_fault_cases),
                         [](const ::testing::TestParamInfo<write_fault_case> &info) {
                             return std::string(info.param.name);
                         });

// The output is a FIFO whose reader takes some bytes and goes away, under
// the shell's default SIGPIPE, which would kill the run.
TEST_F(Command, ReaderThatQuitsIsAWriteError)
{
    auto input = random_bytes(3 * batch_size + 77, 14);
    auto expected = reference_convert(input);
    write_file(work / "x.str", input);
    for (std::size_t take : {std::size_t{0}, std::size_t{1000}, batch_size + 5000}) {
        fs::remove(work / "x.str.raw");
        ASSERT_EQ(mkfifo((work / "x.str.raw").c_str(), 0600), 0);
        pid_t reader = fork();
        if (reader == 0) {
            // Opening blocks until the program opens its end, so it cannot
            // find the FIFO already abandoned.
            int fd = open((work / "x.str.raw").c_str(), O_RDONLY);
            std::vector<unsigned char> got(take);
            std::size_t at = 0;
            while (fd >= 0 && at < take) {
                ssize_t n = read(fd, got.data() + at, take - at);
                if (n <= 0)
                    _exit(1);
                at += static_cast<std::size_t>(n);
            }
            _exit(fd >= 0 && std::equal(got.begin(), got.end(), expected.begin()) ? 0 : 1);
        }
        auto r = run({"x.str"});
        int wstatus = 0;
        waitpid(reader, &wstatus, 0);
        EXPECT_EQ(r.out, writing_error) << "reader takes " << take;
        EXPECT_EQ(r.status, 255) << "reader takes " << take;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "the reader got the start of the right bytes";
    }
}

// Another process keeps turning the output name into a hard link to the
// input and back into a fresh file while the program runs again and again.
// However the two interleave, the input must never change. The runs go on
// for a few seconds once some have met the link; a machine too busy or too
// slow (an emulator) for the two to meet gets a minute, and then the race
// was not exercised: a skip that says so.
TEST_F(Command, LinkMadeWhileRunningNeverHarmsTheInput)
{
    auto input = random_bytes(3 * block_size, 15);
    write_file(work / "x.str", input);
    const std::string str = (work / "x.str").string();
    const std::string raw = (work / "x.str.raw").string();
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        while (!stop) {
            unlink(raw.c_str());
            link(str.c_str(), raw.c_str());
            unlink(raw.c_str());
            int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0)
                close(fd);
        }
    });
    int refused = 0;
    int converted = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::seconds(60);
    for (int i = 0;; ++i) {
        auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= budget || (refused > 0 && (i >= 3000 || spent >= std::chrono::seconds(5))))
            break;
        auto r = run({"x.str"});
        if (r.status == 0) {
            ++converted;
        } else {
            ++refused;
            EXPECT_EQ(r.out, opening_error) << "run " << i;
            EXPECT_EQ(r.status, 255) << "run " << i;
        }
        EXPECT_EQ(fs::file_size(work / "x.str"), input.size()) << "run " << i;
        if (HasFailure())
            break;
    }
    stop = true;
    switcher.join();
    EXPECT_EQ(read_file(work / "x.str"), input);
    std::printf("%d runs refused the linked output, %d converted\n", refused, converted);
    if (refused == 0 && !HasFailure())
        GTEST_SKIP() << "the link was never met in " << converted << " runs over " << budget.count()
                     << " s: the race was not exercised";
}

// True when /proc/locks shows a process waiting for a lock on the file at
// `path`. An open file description lock shows no process, only its file.
bool lock_awaited(const fs::path &path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::ifstream locks("/proc/locks");
    std::string inode_word = ":";
    inode_word.append(std::to_string(st.st_ino)).append(" ");
    for (std::string line; std::getline(locks, line);)
        if (line.find(" -> ") != std::string::npos && line.find(inode_word) != std::string::npos)
            return true;
    return false;
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, const unsigned char *bytes, std::size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, bytes, n);
        if (put <= 0)
            return false;
        bytes += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Two runs on one input at once, as a batch that lists a file twice starts
// them: the second must wait for the first, then rewrite the output whole,
// so that each run that ends with 0 leaves the complete output. The first
// run reads the input's bytes from a FIFO, which holds it part-way through
// its writing for as long as the test likes; the second reads the same
// bytes from a file. SIGSTOP and SIGCONT hold each while the other is seen.
// A silent input converts into itself: its second run, judging only once
// the first has finished, finds the output holding the conversion already
// and leaves it, where a half-written one would be refused.
class SecondRun : public Command, public ::testing::WithParamInterface<bool>
{
};

TEST_P(SecondRun, OnOneOutputWaitsForTheFirstAndRewritesItWhole)
{
    const std::size_t size = 4 * batch_size + 3 * block_size + 5;
    auto input = GetParam() ? std::vector<unsigned char>(size, 0) : random_bytes(size, 43);
    auto expected = reference_convert(input);
    const fs::path str = work / "x.str";
    const fs::path raw = work / "x.str.raw";
    ASSERT_EQ(mkfifo(str.c_str(), 0600), 0);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t first = start_program(work, {"x.str"}, program_under_test().c_str(), null_fd, null_fd);
    pid_t second = -1;
    int feed = -1;
    for (int i = 0; i < 1000 && feed < 0; ++i) {
        feed = open(str.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // once the first opened it
        if (feed < 0)
            usleep(10000);
    }
    // Whatever fails below, no run is left behind.
    auto end_runs = [&] {
        for (pid_t pid : {first, second})
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        if (feed >= 0)
            close(feed);
        close(null_fd);
    };
    struct at_end {
        std::function<void()> run;
        ~at_end()
        {
            run();
        }
    } ending{end_runs};
    ASSERT_GE(feed, 0) << "the first run did not open its input";
    ASSERT_EQ(fcntl(feed, F_SETFL, 0), 0);

    // The first run writes two batches, then waits for more input.
    const std::size_t part = 2 * batch_size + 100;
    ASSERT_TRUE(write_all(feed, input.data(), part));
    struct stat st = {};
    for (int i = 0; i < 1000 && (stat(raw.c_str(), &st) != 0 ||
                                 static_cast<std::size_t>(st.st_size) < 2 * batch_size);
         ++i)
        usleep(10000);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), 2 * batch_size);
    ASSERT_EQ(kill(first, SIGSTOP), 0);

    // The second run, on the input as a file, must wait for the first.
    write_file(work / "x.str.new", input);
    fs::rename(work / "x.str.new", str);
    second = start_program(work, {"x.str"}, program_under_test().c_str(), null_fd, null_fd);
    bool waiting = false;
    bool ended = false;
    for (int i = 0; i < 1000 && !waiting && !ended; ++i) {
        waiting = lock_awaited(raw);
        int wstatus = 0;
        ended = waitpid(second, &wstatus, WNOHANG) == second;
        if (ended)
            second = -1;
        else if (!waiting)
            usleep(10000);
    }
    ASSERT_FALSE(ended) << "the second run did not wait for the first";
    ASSERT_TRUE(waiting) << "the second run was never seen waiting for the output";
    ASSERT_EQ(stat(raw.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), 2 * batch_size)
        << "the output was emptied while the first run wrote it";

    // The first run finishes while the second is held.
    ASSERT_EQ(kill(second, SIGSTOP), 0);
    ASSERT_EQ(kill(first, SIGCONT), 0);
    ASSERT_TRUE(write_all(feed, input.data() + part, input.size() - part));
    close(feed);
    feed = -1;
    int wstatus = 0;
    ASSERT_EQ(waitpid(first, &wstatus, 0), first);
    first = -1;
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the first run's status";
    EXPECT_TRUE(read_file(raw) == expected) << "the output the first run left";

    // Then the second rewrites it whole.
    ASSERT_EQ(kill(second, SIGCONT), 0);
    ASSERT_EQ(waitpid(second, &wstatus, 0), second);
    second = -1;
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the second run's status";
    EXPECT_TRUE(read_file(raw) == expected) << "the output the second run left";
    EXPECT_EQ(read_file(str), input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SecondRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "silence" : "sound");
                         });

// The program under test with `args`, in `work`, through the shell and
// after `prefix`, under timeout(1): a run that would wait forever ends
// with 124 after a minute.
int run_with_timeout(const fs::path &work, const std::string &prefix, const std::string &args)
{
    std::string command = "cd ";
    command.append(shell_quoted(work.string())).append(" && timeout 60 ").append(prefix);
    command.append(" " STR_TO_RAW_LAUNCHER " ").append(shell_quoted(program_under_test()));
    command.append(" ").append(args).append(" >/dev/null");
    return run_shell(command);
}

// flock(1) wrapping a run on its own output, a common way to serialise
// jobs, holds a lock of another kind than the run's: the run converts,
// into a new output and over an earlier one.
TEST_F(Command, RunWrappedInFlockOnItsOwnOutputConverts)
{
    if (!installed("flock"))
        GTEST_SKIP() << "flock(1) (util-linux) is not installed";
    auto input = random_bytes(3 * block_size + 7, 44);
    write_file(work / "x.str", input);
    for (const char *flock : {"flock x.str.raw", "flock -o x.str.raw"}) {
        EXPECT_EQ(run_with_timeout(work, flock, "x.str"), 0) << flock;
        EXPECT_TRUE(read_file(work / "x.str.raw") == reference_convert(input)) << flock;
    }
}

// A hard link to the input is refused at once, whatever locks another
// program (a recorder) holds on the input: the identities are judged
// before any wait.
TEST_F(Command, LinkToALockedInputIsRefusedWithoutWaiting)
{
    auto input = random_bytes(3 * block_size, 45);
    write_file(work / "x.str", input);
    fs::create_hard_link(work / "x.str", work / "x.str.raw");
    int fd = open((work / "x.str").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0);
    EXPECT_EQ(run_with_timeout(work, "", "x.str"), 255);
    close(fd);
    EXPECT_EQ(read_file(work / "x.str"), input);
}

// A recording still being written, converted again over its earlier
// output: that output is another file whose bytes stay put, so each run
// converts the complete blocks the recording holds by then.
TEST_F(Command, RecordingBeingWrittenConvertsOverItsEarlierOutput)
{
    auto recording = random_bytes(3000 * block_size, 46);
    const std::size_t start = 8 * block_size;
    write_file(work / "x.str",
               std::vector<unsigned char>(recording.begin(), recording.begin() + start));
    ASSERT_EQ(run({"x.str"}).status, 0);
    std::atomic<bool> stop{false};
    std::thread recorder([&] {
        int fd = open((work / "x.str").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (std::size_t at = start; fd >= 0 && !stop && at < recording.size(); at += block_size) {
            if (!write_all(fd, recording.data() + at, block_size))
                break;
            usleep(2000);
        }
        if (fd >= 0)
            close(fd);
    });
    for (int i = 0; i < 10; ++i) {
        auto r = run({"x.str"});
        EXPECT_EQ(r.status, 0) << "run " << i;
        EXPECT_EQ(r.out, "") << "run " << i;
        auto output = read_file(work / "x.str.raw");
        EXPECT_GE(output.size(), start) << "run " << i;
        EXPECT_LE(output.size(), recording.size()) << "run " << i;
        EXPECT_TRUE(output ==
                    reference_convert(recording.data(), std::min(output.size(), recording.size())))
            << "run " << i;
        if (HasFailure())
            break;
    }
    stop = true;
    recorder.join();
    auto now = read_file(work / "x.str");
    EXPECT_TRUE(std::equal(now.begin(), now.end(), recording.begin())) << "the recording";
}

// The output path reaches the input through another view of it, which may
// show its own device and inode numbers, times and caches. Each set-up
// mounts the view of work/real, where the input x.str is, at work/view, the
// path the program is given; it returns an empty string when it made them,
// or why it cannot here.
struct view_scratch {
    fs::path work;
    std::vector<fs::path> *mounts; // unmounted when the test ends
    int loop_number = -1;          // a loop device to detach
    std::vector<pid_t> servers;    // FUSE programs' process groups, ended first
    ssh_server ssh;                // ended after them
};

// What another program does to the input, through work/real, while the
// runs repeat.
enum class meanwhile {
    nothing,
    rewritten,           // rewritten whole, longer each time, just before each run
    rewritten_same_size, // rewritten in place just before each run, same size and time
    rewritten_in_place,  // rewritten in place, 1 KiB at a time, all along (dd conv=notrunc)
    recorded,            // appended to by a recorder
    recorded_from_empty, // empty, then appended to once the run has read through the view
    recorded_after_the_judgement, // empty, then appended to at the conversion's first read
    copied_over,                  // a copy made over it every 10 ms, as `cp src x.str` in a loop
};

struct view_case {
    const char *name;
    std::string (*set_up)(view_scratch *s);
    meanwhile what;
    int runs; // runs more than the first
};

void PrintTo(const view_case &c, std::ostream *os)
{
    *os << c.name;
}

// x.str.raw is a symbolic link to `target`, made in the input's real folder.
std::string link_back(const view_scratch *s, const fs::path &target)
{
    std::error_code failed;
    fs::create_symlink(target, s->work / "real" / "x.str.raw", failed);
    return failed ? "cannot make a symbolic link: " + failed.message() : "";
}

// x.str.raw is a hard link to the input, made in its real folder.
std::string hard_link_back(const view_scratch *s)
{
    std::error_code failed;
    fs::create_hard_link(s->work / "real" / "x.str", s->work / "real" / "x.str.raw", failed);
    return failed ? "cannot make a hard link: " + failed.message() : "";
}

// Starts the FUSE program `words` (with -f among them) that mounts a view at
// work/view, and leaves it and its mount for the test's end to undo.
std::string start_view(view_scratch *s, const std::vector<std::string> &words, const fs::path &log)
{
    fs::create_directories(s->work / "view");
    std::string why;
    pid_t server = start_fuse_server(words, s->work / "view", log, &why);
    if (server < 0)
        return why;
    s->servers.push_back(server);
    s->mounts->push_back(s->work / "view");
    return "";
}

// Mounts work/real at work/view with a FUSE program, `words` followed by
// the two folders.
std::string mount_with(view_scratch *s, std::vector<std::string> words)
{
    words.insert(words.begin() + 1, "-f");
    words.insert(words.end(), {(s->work / "real").string(), (s->work / "view").string()});
    return start_view(s, words, s->work / "server.log");
}

std::string mount_overlay(view_scratch *s)
{
    for (const char *d : {"upper", "scratch", "view"})
        fs::create_directories(s->work / d);
    std::string options = "lowerdir=" + (s->work / "real").string() +
                          ",upperdir=" + (s->work / "upper").string() +
                          ",workdir=" + (s->work / "scratch").string();
    if (mount("overlay", (s->work / "view").c_str(), "overlay", 0, options.c_str()) != 0)
        return why_not("cannot mount an overlayfs");
    s->mounts->push_back(s->work / "view");
    return "";
}

// Mounts work/real at work/view through sshfs, over an sshd of the test's
// own.
std::string mount_sshfs(view_scratch *s, const std::string &options)
{
    const fs::path scratch = s->work / "ssh";
    std::string why = start_ssh_server(scratch, &s->ssh);
    if (!why.empty())
        return why;
    return start_view(s,
                      sshfs_command(scratch, s->ssh, s->work / "real", s->work / "view", options),
                      scratch / "sshfs.log");
}

// work/real seen through bindfs, with x.str.raw a symbolic link to the input.
std::string bindfs_link_back(view_scratch *s)
{
    std::string why = mount_with(s, {"bindfs", "--no-allow-other"});
    return why.empty() ? link_back(s, s->work / "real" / "x.str") : why;
}

// work/real seen through float_time_view.py, with its `flags`.
std::string python_view(view_scratch *s, const std::vector<std::string> &flags)
{
    // Debian's own Python, where Debian's python3-fusepy is.
    if (run_shell("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0)
        return "needs Debian's python3-fusepy (bash tests/install_tools.sh)";
    fs::create_directories(s->work / "view");
    std::vector<std::string> words = {"/usr/bin/python3", FLOAT_TIME_VIEW,
                                      (s->work / "real").string(), (s->work / "view").string()};
    words.insert(words.end(), flags.begin(), flags.end());
    return start_view(s, words, s->work / "server.log");
}

// work/real seen through float_time_view.py, its reads slow when `slow`
// (each first creates work/reading), with x.str.raw a symbolic link to the
// input.
std::string python_view_link_back(view_scratch *s, bool slow)
{
    std::string why = slow ? python_view(s, {"--slow-reads", (s->work / "reading").string()})
                           : python_view(s, {});
    return why.empty() ? link_back(s, s->work / "real" / "x.str") : why;
}

// work/real seen through float_time_view.py, x.str.raw a hard link to the
// input there that the view lets be opened for writing alone.
std::string python_view_write_only_hard_link(view_scratch *s)
{
    std::string why = hard_link_back(s);
    return why.empty() ? python_view(s, {"--write-only", "x.str.raw"}) : why;
}

const view_case view_cases[] = {
    {"bind_mount", // the same device: the plain check
     [](view_scratch *s) -> std::string {
         fs::create_directories(s->work / "view");
         if (mount((s->work / "real").c_str(), (s->work / "view").c_str(), nullptr, MS_BIND,
                   nullptr) != 0)
             return why_not("cannot bind-mount");
         s->mounts->push_back(s->work / "view");
         return link_back(s, s->work / "real" / "x.str");
     },
     meanwhile::nothing, 0},
    {"overlayfs",
     [](view_scratch *s) -> std::string {
         std::string why = mount_overlay(s);
         return why.empty() ? link_back(s, s->work / "real" / "x.str") : why;
     },
     meanwhile::nothing, 0},
    {"overlayfs_copied_up", // the merged view shows the lower file's inode number
     [](view_scratch *s) -> std::string {
         std::string why = link_back(s, s->work / "upper" / "x.str");
         if (why.empty())
             why = mount_overlay(s);
         if (!why.empty())
             return why;
         int fd = open((s->work / "view" / "x.str").c_str(), O_WRONLY | O_CLOEXEC);
         if (fd < 0 || close(fd) != 0 || !fs::exists(s->work / "upper" / "x.str"))
             return why_not("cannot copy the input up");
         return "";
     },
     meanwhile::nothing, 0},
    {"fuse_passthrough", bindfs_link_back, meanwhile::nothing, 0},
    {"fuse_passthrough_input_just_rewritten", // the view cached the input as it was
     bindfs_link_back, meanwhile::rewritten, 10},
    {"fuse_passthrough_input_being_written", // sizes and times move between any two looks
     bindfs_link_back, meanwhile::recorded, 60},
    {"fuse_passthrough_input_rewritten_in_place", // the bytes move between the looks
     bindfs_link_back, meanwhile::rewritten_in_place, 40},
    {"fuse_passthrough_kernel_cache_input_rewritten", // the view's cached pages are stale
     [](view_scratch *s) -> std::string {
         std::string why = mount_with(s, {"bindfs", "--no-allow-other", "-o", "kernel_cache"});
         return why.empty() ? link_back(s, s->work / "real" / "x.str") : why;
     },
     meanwhile::rewritten_same_size, 10},
    {"slow_fuse_view_input_empty_then_recorded", // recorded into while the run reads
     [](view_scratch *s) -> std::string { return python_view_link_back(s, true); },
     meanwhile::recorded_from_empty, 1},
    {"slow_fuse_view_input_empty_then_recorded_after_the_judgement", // before the first write
     [](view_scratch *s) -> std::string { return python_view_link_back(s, true); },
     meanwhile::recorded_after_the_judgement, 0},
    {"fuse_passthrough_input_copied_over", bindfs_link_back, meanwhile::copied_over, 200},
    {"fuse_view_input_copied_over", // a passthrough of its own: no cache of bindfs's
     [](view_scratch *s) -> std::string { return python_view_link_back(s, false); },
     meanwhile::copied_over, 200},
    {"write_only_fuse_view_input_being_written", // no bytes to compare; sizes move
     python_view_write_only_hard_link, meanwhile::recorded, 60},
    {"fuse_view_with_floating_point_times", // a time's last digits differ from the file's
     [](view_scratch *s) -> std::string { return python_view_link_back(s, false); },
     meanwhile::nothing, 0},
    {"output_that_cannot_be_read_back", // a second name, another inode, no reading through it
     [](view_scratch *s) -> std::string {
         if (FAILING_INPUT_FS[0] == '\0')
             return "built without fuse3: no file system of the tests' own";
         // The test's own file system serves the same input as work/real.
         const std::string size = std::to_string(4 * block_size);
         return start_view(s,
                           {FAILING_INPUT_FS, (s->work / "view").string(), size, size, "end", "40",
                            "--unreadable-twin"},
                           s->work / "server.log");
     },
     meanwhile::nothing, 0},
    {"fuse_passthrough_change_time_from_modification_time",
     [](view_scratch *s) -> std::string {
         std::string why = mount_with(s, {"bindfs", "--no-allow-other", "--ctime-from-mtime"});
         if (why.empty())
             why = link_back(s, s->work / "real" / "x.str");
         // The input's own change time now differs from its time of writing.
         if (why.empty() && chmod((s->work / "real" / "x.str").c_str(), 0640) != 0)
             why = why_not("cannot change the input's mode");
         return why;
     },
     meanwhile::nothing, 0},
    {"mergerfs_hard_link",
     [](view_scratch *s) -> std::string {
         std::string why = hard_link_back(s);
         return why.empty() ? mount_with(s, {"mergerfs"}) : why;
     },
     meanwhile::nothing, 0},
    {"sshfs_hard_link", // every path gets an inode number of its own, times whole seconds
     [](view_scratch *s) -> std::string {
         std::string why = hard_link_back(s);
         return why.empty() ? mount_sshfs(s, "") : why;
     },
     meanwhile::nothing, 0},
    {"sshfs_followed_symbolic_link",
     [](view_scratch *s) -> std::string {
         std::string why = link_back(s, "x.str");
         return why.empty() ? mount_sshfs(s, "follow_symlinks") : why;
     },
     meanwhile::nothing, 0},
    {"second_device_node", // view/x.str is a loop device; x.str.raw a node of its own for it
     [](view_scratch *s) -> std::string {
         int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
         if (control < 0)
             return why_not("no loop devices here");
         int n = ioctl(control, LOOP_CTL_GET_FREE);
         close(control);
         std::string device = "/dev/loop" + std::to_string(n);
         int loop = n < 0 ? -1 : open(device.c_str(), O_RDWR | O_CLOEXEC);
         int image = open((s->work / "real" / "x.str").c_str(), O_RDWR | O_CLOEXEC);
         bool attached = loop >= 0 && image >= 0 && ioctl(loop, LOOP_SET_FD, image) == 0;
         if (attached)
             s->loop_number = n;
         struct stat st = {};
         bool known = loop >= 0 && fstat(loop, &st) == 0;
         close(image);
         close(loop);
         if (!attached || !known)
             return why_not("cannot attach a loop device");
         fs::create_directories(s->work / "view");
         fs::create_symlink(device, s->work / "view" / "x.str");
         if (mknod((s->work / "view" / "x.str.raw").c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
             return why_not("cannot make a device node");
         return "";
     },
     meanwhile::nothing, 0},
};

// Views of work/real, mounted for one test and undone when it ends.
class View : public Command
{
  protected:
    // The mounts go before the servers behind them, which would otherwise
    // take their mounts along as they end.
    void TearDown() override
    {
        unmount_all();
        for (pid_t server : scratch.servers)
            end_process_group(server);
        stop_ssh_server(&scratch.ssh);
        if (scratch.loop_number >= 0) {
            int loop = open(("/dev/loop" + std::to_string(scratch.loop_number)).c_str(), O_RDWR);
            ioctl(loop, LOOP_CLR_FD, 0);
            close(loop);
        }
        Command::TearDown();
    }

    view_scratch scratch;
};

class AnotherView : public View, public ::testing::WithParamInterface<view_case>
{
};

// Piece `piece` (1 KiB) of the input as the in-place writer's pass
// `pass` writes it: the pass's number, then bytes of its own.
std::vector<unsigned char> rewritten_piece(std::uint32_t pass, std::size_t piece)
{
    auto bytes = random_bytes(block_size, pass * 64 + static_cast<unsigned>(piece));
    std::memcpy(bytes.data(), &pass, sizeof pass);
    return bytes;
}

TEST_P(AnotherView, OfTheInputIsRefusedAndTheInputSurvives)
{
    const meanwhile what = GetParam().what;
    const bool from_empty =
        what == meanwhile::recorded_from_empty || what == meanwhile::recorded_after_the_judgement;
    auto input = from_empty ? std::vector<unsigned char>() : random_bytes(4 * block_size, 40);
    fs::create_directories(work / "real");
    write_file(work / "real" / "x.str", input);
    scratch.work = work;
    scratch.mounts = &mounts;
    std::string why = GetParam().set_up(&scratch);
    if (!why.empty())
        GTEST_SKIP() << why;

    // Another program at the input while the runs repeat, through its real
    // folder. A recorder appends a block every 2 ms from `recording`; from
    // an empty input it starts only once the run reads through the slow
    // view, between the run's look at the output and its emptying. The
    // input is then whole when it holds the recording's start, however far
    // the recorder has come. After the judgement, it starts at the next read
    // through the slow view instead, the conversion's first. An in-place
    // writer rewrites the input 1 KiB at a time, every 0.2 ms, in passes,
    // each piece marked with its pass. cp copies the input's bytes over it,
    // emptying it first: a look at it mid-copy finds it empty.
    auto recording = input;
    std::atomic<bool> other_ends = false;
    std::mutex copying; // held by cp's copies, one at a time
    int empty_conversions = 0;
    std::atomic<std::uint32_t> passes = 0;
    std::thread other;
    const std::string real_input = (work / "real" / "x.str").string();
    if (what == meanwhile::recorded || from_empty) {
        // From empty, a short recording: the slow view takes a third of a
        // second for each step of the comparison.
        auto more = random_bytes((what == meanwhile::recorded ? 4000 : 32) * block_size, 43);
        recording.insert(recording.end(), more.begin(), more.end());
        other = std::thread([&] {
            // Each read through the slow view makes the marker again.
            const fs::path reading = work / "reading";
            for (int read = what == meanwhile::recorded_after_the_judgement ? 2 : 1;
                 from_empty && read > 0 && !other_ends; --read) {
                while (!other_ends && !fs::exists(reading))
                    usleep(1000);
                fs::remove(reading);
            }
            int fd = open(real_input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            for (std::size_t at = input.size(); fd >= 0 && !other_ends && at < recording.size();
                 at += block_size) {
                if (!write_all(fd, recording.data() + at, block_size))
                    break;
                usleep(2000);
            }
            if (fd >= 0)
                close(fd);
        });
    } else if (what == meanwhile::copied_over) {
        write_file(work / "src.str", input);
        other = std::thread([&] {
            const std::string src = (work / "src.str").string();
            while (!other_ends) {
                {
                    std::lock_guard<std::mutex> one_copy(copying);
                    pid_t cp = fork();
                    if (cp == 0) {
                        execlp("cp", "cp", src.c_str(), real_input.c_str(), nullptr);
                        _exit(127);
                    }
                    if (cp > 0)
                        waitpid(cp, nullptr, 0);
                }
                usleep(10000);
            }
        });
    } else if (what == meanwhile::rewritten_in_place) {
        other = std::thread([&] {
            int fd = open(real_input.c_str(), O_WRONLY | O_CLOEXEC);
            for (std::uint32_t pass = 1; fd >= 0 && !other_ends; passes = pass++) {
                for (std::size_t piece = 0; piece < input.size() / block_size; ++piece) {
                    auto bytes = rewritten_piece(pass, piece);
                    if (pwrite(fd, bytes.data(), block_size,
                               static_cast<off_t>(piece * block_size)) != block_size)
                        return;
                    usleep(200);
                }
            }
            if (fd >= 0)
                close(fd);
        });
    }
    auto whole = [&](const fs::path &file) {
        // Read in one piece: the file grows to megabytes, read at every run.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        auto size = static_cast<std::size_t>(in.tellg());
        std::vector<unsigned char> now(size);
        in.seekg(0);
        in.read(reinterpret_cast<char *>(now.data()), static_cast<std::streamsize>(size));
        now.resize(static_cast<std::size_t>(in.gcount()));
        if (what == meanwhile::rewritten_in_place) {
            // Each piece as some pass, or the first, left it.
            if (now.size() != input.size())
                return false;
            for (std::size_t at = 0; at < now.size(); at += block_size) {
                std::uint32_t pass = 0;
                std::memcpy(&pass, now.data() + at, sizeof pass);
                auto piece = pass > 0 && pass <= passes + 1
                                 ? rewritten_piece(pass, at / block_size)
                                 : std::vector<unsigned char>(
                                       input.begin() + static_cast<long>(at),
                                       input.begin() + static_cast<long>(at + block_size));
                if (!std::equal(piece.begin(), piece.end(), now.begin() + static_cast<long>(at)))
                    return false;
            }
            return true;
        }
        if (what == meanwhile::copied_over)
            return now.size() <= input.size() && std::equal(now.begin(), now.end(), input.begin());
        return now.size() >= input.size() && now.size() <= recording.size() &&
               std::equal(now.begin(), now.end(), recording.begin());
    };

    for (int round = 0; round <= GetParam().runs; ++round) {
        if (round > 0 && what == meanwhile::rewritten) {
            // The view caches the input's attributes, then the input is
            // rewritten behind its back, longer each time.
            struct stat seen = {};
            stat((work / "view" / "x.str").c_str(), &seen);
            input = random_bytes(4 * block_size + 100 * static_cast<std::size_t>(round),
                                 40 + static_cast<unsigned>(round));
            write_file(work / "real" / "x.str", input);
            recording = input;
        }
        if (round > 0 && what == meanwhile::rewritten_same_size) {
            // The view has cached the input's pages (read at the end of the
            // last round); the input then gets other bytes in place, and
            // its time of writing back.
            struct stat before = {};
            stat(real_input.c_str(), &before);
            input = random_bytes(input.size(), 40 + static_cast<unsigned>(round));
            int fd = open(real_input.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, input.data(), input.size(), 0),
                      static_cast<ssize_t>(input.size()));
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);
            recording = input;
        }
        // A writer that puts bytes into an input the judgement read as empty
        // (a recorder, or a copy after its emptying) is met before the first
        // write instead, by its bytes in the output.
        auto r = run({"view/x.str"});
        if (what == meanwhile::copied_over) {
            // The copy under way finishes; the next waits. A run that wrote
            // into the input, or emptied it, shows now.
            std::lock_guard<std::mutex> between_copies(copying);
            EXPECT_TRUE(read_file(work / "real" / "x.str") == input) << "run " << round;
        }
        // A run that read the input as empty at every look, mid-copy, and
        // found its output (the same file) empty too, converts nothing into
        // nothing: status 0, harmless, and rare.
        if (what == meanwhile::copied_over && r.status == 0 && r.out.empty()) {
            ++empty_conversions;
        } else {
            if (from_empty || what == meanwhile::copied_over)
                EXPECT_TRUE(r.out == opening_error || r.out == shared_output_error)
                    << r.out << ", run " << round;
            else
                EXPECT_EQ(r.out, opening_error) << "run " << round;
            EXPECT_EQ(r.status, 255) << "run " << round;
        }
        EXPECT_EQ(r.err, "") << "run " << round;
        // Torn by the writer's pieces part-way, a read would not show the
        // file whole: that one is looked at once the writer ends. The slow
        // view is looked at through its real folder alone.
        if (what != meanwhile::rewritten_in_place && !from_empty &&
            what != meanwhile::copied_over) {
            EXPECT_TRUE(whole(work / "view" / "x.str"))
                << "the input as the program saw it, run " << round;
        }
        if (what != meanwhile::rewritten_in_place) {
            EXPECT_TRUE(whole(work / "real" / "x.str")) << "the input's own file, run " << round;
        }
        if (HasFailure())
            break;
    }
    other_ends = true;
    if (other.joinable())
        other.join();
    EXPECT_TRUE(whole(work / "real" / "x.str")) << "the input once the other program stopped";
    if (what == meanwhile::rewritten_in_place)
        std::printf("%u passes of the in-place writer\n", static_cast<unsigned>(passes));
    if (what == meanwhile::copied_over)
        std::printf("%d of %d runs converted an empty input mid-copy\n", empty_conversions,
                    GetParam().runs + 1);
}

INSTANTIATE_TEST_SUITE_P(Views, AnotherView, ::testing::ValuesIn(view_cases),
                         [](const ::testing::TestParamInfo<view_case> &info) {
                             return std::string(info.param.name);
                         });

// A view that shows every file's size as 0 while it holds the folder's
// bytes, and its blocks, so that an output looks as if room were reserved
// past its end. The output, another file, is written through the view and
// must hold the whole conversion and nothing else: giving that room back
// never cuts the output to the size the view shows, and an earlier output
// that the run read is emptied, whatever size the view shows it at.
TEST_F(View, ShowingSizesAsZeroGetsTheWholeConversion)
{
    const auto input = random_bytes(3 * batch_size + 5 * block_size + 333, 44);
    const auto expected = reference_convert(input);
    const struct {
        const char *name;
        std::vector<unsigned char> earlier; // x.str.raw before the run, if any
    } cases[] = {
        {"a new output", {}},
        {"over an earlier, shorter output of another recording", random_bytes(2 * block_size, 45)},
        {"over an earlier, longer output of another recording",
         random_bytes(input.size() + 20000, 46)},
    };
    fs::create_directories(work / "real");
    write_file(work / "real" / "x.str", input);
    scratch.work = work;
    scratch.mounts = &mounts;
    if (auto why = python_view(&scratch, {"--zero-sizes"}); !why.empty())
        GTEST_SKIP() << why;
    for (const auto &c : cases) {
        fs::remove(work / "real" / "x.str.raw");
        if (!c.earlier.empty())
            write_file(work / "real" / "x.str.raw", c.earlier);
        auto r = run({"view/x.str"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_file(work / "real" / "x.str.raw"), expected) << c.name;
        EXPECT_EQ(read_file(work / "real" / "x.str"), input) << c.name;
        // What the run saw of its output: no size, and blocks.
        struct stat st = {};
        ASSERT_EQ(stat((work / "view" / "x.str.raw").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << c.name;
        EXPECT_GT(st.st_blocks, 0) << c.name;
    }
}

// An output that can be opened for writing alone, another file than the
// input, whose bytes therefore cannot be compared: converted into when
// empty, which loses nothing, and refused, as it was, when it holds bytes,
// whatever its size.
TEST_F(View, OutputThatCanOnlyBeWrittenIsConvertedIntoOnlyWhenEmpty)
{
    const auto input = random_bytes(4 * block_size + 10, 48);
    const struct {
        const char *name;
        std::vector<unsigned char> earlier;
    } cases[] = {
        {"an earlier output of another recording", random_bytes(7 * block_size, 49)},
        {"an earlier output of the input's size", random_bytes(input.size(), 50)},
        {"an empty output", {}},
    };
    fs::create_directories(work / "real");
    write_file(work / "real" / "x.str", input);
    write_file(work / "real" / "x.str.raw", {});
    scratch.work = work;
    scratch.mounts = &mounts;
    if (auto why = python_view(&scratch, {"--write-only", "x.str.raw"}); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_LT(open((work / "view" / "x.str.raw").c_str(), O_RDWR | O_CLOEXEC), 0);
    ASSERT_EQ(errno, EACCES) << "the view lets the output be read";
    for (const auto &c : cases) {
        write_file(work / "real" / "x.str.raw", c.earlier);
        auto r = run({"view/x.str"});
        const bool empty = c.earlier.empty();
        EXPECT_EQ(r.status, empty ? 0 : 255) << c.name;
        EXPECT_EQ(r.out, empty ? "" : opening_error) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_file(work / "real" / "x.str.raw"),
                  empty ? reference_convert(input) : c.earlier)
            << c.name;
        EXPECT_EQ(read_file(work / "real" / "x.str"), input) << c.name;
    }
}

// An earlier output whose emptying fails, for real: a memory file sealed
// against shrinking (ftruncate then fails with EPERM), reached through
// /proc/PID/fd/N, holding more bytes than the conversion. The run is
// refused and the output left exactly as it was, not converted over with
// its old tail left behind.
TEST_F(Command, OutputThatCannotBeEmptiedIsRefusedAsItWas)
{
    const auto input = random_bytes(3 * block_size, 53);
    const auto earlier = random_bytes(5 * block_size + 100, 54);
    write_file(work / "x.str", input);
    int fd = memfd_create("earlier output", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << why_not("cannot make a memory file");
    struct closing {
        int fd;
        ~closing()
        {
            close(fd);
        }
    } closes{fd};
    ASSERT_TRUE(write_all(fd, earlier.data(), earlier.size()));
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        GTEST_SKIP() << why_not("cannot seal a memory file");
    ASSERT_NE(ftruncate(fd, 0), 0) << "the sealed file can be emptied";
    const fs::path held = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    fs::create_symlink(held, work / "x.str.raw");
    auto r = run({"x.str"});
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(held), earlier);
    EXPECT_EQ(read_file(work / "x.str"), input);
}

// Two different files that share an inode number, each on a file system of
// its own, are two files: the run converts.
TEST_F(Command, SameInodeNumberOnTwoFileSystemsIsNoSameFile)
{
    for (const char *name : {"a", "b"})
        if (auto why = mount_tmpfs(work / name, "1m"); !why.empty())
            GTEST_SKIP() << why;
    // The first file on a new tmpfs gets the same inode number on each. The
    // two have the same size and time of writing too, and only their bytes
    // tell them apart.
    auto input = random_bytes(3 * block_size, 41);
    write_file(work / "a" / "x.str", input);
    write_file(work / "b" / "other", random_bytes(input.size(), 42));
    fs::last_write_time(work / "b" / "other", fs::last_write_time(work / "a" / "x.str"));
    fs::create_symlink(work / "b" / "other", work / "a" / "x.str.raw");
    struct stat sa = {};
    struct stat sb = {};
    stat((work / "a" / "x.str").c_str(), &sa);
    stat((work / "b" / "other").c_str(), &sb);
    if (sa.st_ino != sb.st_ino)
        GTEST_SKIP() << "this kernel numbers tmpfs inodes across mounts";
    auto r = run({"a/x.str"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(work / "b" / "other"), reference_convert(input));
}

// The tests over failing_input_fs: real reads from the kernel that fail,
// end early or hang, and an output whose close fails.
class FailingFs : public Command
{
  protected:
    void SetUp() override
    {
        Command::SetUp();
        if (FAILING_INPUT_FS[0] == '\0')
            GTEST_SKIP() << "built without fuse3: no filesystem that fails on purpose";
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            GTEST_SKIP() << why_not("cannot open /dev/fuse");
        close(fd);
        // Any user but root mounts and unmounts FUSE through fusermount3.
        if (geteuid() != 0 && !installed("fusermount3"))
            GTEST_SKIP() << "the run is not root, and fusermount3 (fuse3), which mounts FUSE "
                            "for users, is not installed";
    }

    void TearDown() override
    {
        if (!unmount_failing_fs(&fs_)) {
            ADD_FAILURE() << "cannot unmount the test filesystem at " << fs_.mountpoint;
            dir.clear(); // left in place rather than removed through the mount
        }
        Command::TearDown();
    }

    // Mounts the filesystem at work/mnt, serving x.str with `size` bytes of
    // random_bytes(size, seed) that misbehave from `at` on as `mode` says;
    // its x.str.raw is a link to work/x.str.raw unless `output` says
    // otherwise (one of the flags failing_input_fs.cpp lists).
    void mount(std::size_t size, std::size_t at, const char *mode, unsigned seed,
               std::vector<std::string> output = {})
    {
        if (output.empty())
            output = {"--link-to", (work / "x.str.raw").string()};
        fs_.mountpoint = work / "mnt";
        ASSERT_TRUE(mount_failing_fs(&fs_, FAILING_INPUT_FS, size, at, mode, seed, output))
            << "the test filesystem did not mount";
    }

    void unmount()
    {
        ASSERT_TRUE(unmount_failing_fs(&fs_))
            << "cannot unmount the test filesystem at " << fs_.mountpoint;
    }

    failing_fs fs_;
};

// A read error part-way through the input, a real one from the kernel, with
// the output meeting a file-size limit too. The message must be true of the
// output: the reading error promises every complete block before the
// failure, so a limit one byte short of them makes it a writing error. The
// other limits are the unit tests' (deinterleaver_test.cpp).
TEST_F(FailingFs, ReadAndWriteFailingTogetherReportTheWrite)
{
    const std::size_t size = 3 * batch_size;
    const unsigned seed = 16;
    auto expected = reference_convert(random_bytes(size, seed));
    const std::size_t fail_at = batch_size + 3 * block_size + 100;
    const std::size_t complete = fail_at / block_size * block_size;
    mount(size, fail_at, "fail", seed);
    const rlim_t limits[] = {complete - 1, complete};
    for (rlim_t limit : limits) {
        fs::remove(work / "x.str.raw");
        auto r = run({"mnt/x.str"}, program_under_test().c_str(), limit);
        auto output = read_file(work / "x.str.raw");
        EXPECT_EQ(r.status, 255) << "limit " << limit;
        EXPECT_TRUE(std::equal(output.begin(), output.end(), expected.begin()))
            << "limit " << limit;
        if (limit < complete) {
            EXPECT_EQ(r.out, writing_error) << "limit " << limit;
            EXPECT_LE(output.size(), limit) << "limit " << limit;
        } else {
            EXPECT_EQ(r.out, reading_error) << "limit " << limit;
            EXPECT_EQ(output.size(), complete) << "limit " << limit;
        }
    }
}

// An input whose first read fails, over an earlier output: the run reports
// the read before anything is emptied, and the earlier output stays.
TEST_F(FailingFs, FirstReadFailingLeavesAnEarlierOutput)
{
    auto earlier = random_bytes(3 * block_size, 47);
    write_file(work / "x.str.raw", earlier);
    mount(2 * batch_size, 0, "fail", 20);
    auto r = run({"mnt/x.str"});
    EXPECT_EQ(r.out, reading_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(work / "x.str.raw"), earlier);
}

// Every write reaches the output and then its close fails, as a network
// file system reports a full quota at close: the output cannot be trusted,
// whether or not the input failed too.
TEST_F(FailingFs, OutputWhoseCloseFailsIsAWriteError)
{
    const std::size_t size = 2 * batch_size + 3 * block_size;
    const struct {
        const char *input;
        std::size_t at;
    } cases[] = {
        {"fail", batch_size + 100}, // a read error, then the failed close
        {"end", size},              // a whole input, then the failed close
    };
    for (const auto &c : cases) {
        mount(size, c.at, c.input, 17, {"--close-fails"});
        auto r = run({"mnt/x.str"});
        EXPECT_EQ(r.out, writing_error) << c.input;
        EXPECT_EQ(r.status, 255) << c.input;
        EXPECT_EQ(r.err, "") << c.input;
        unmount();
    }
}

// Room reserved for the output must never show: a run killed part-way, here
// while it waits on a read that never returns, leaves an output no longer
// than the blocks it wrote, and those bytes are right. On tmpfs, where no
// room is reserved, nothing is held past them either.
TEST_F(FailingFs, KilledRunLeavesOnlyWhatItWrote)
{
    fs::path small = work / "small";
    if (auto why = mount_tmpfs(small, "4m"); !why.empty())
        GTEST_SKIP() << why;
    const std::size_t size = 3 * batch_size;
    const unsigned seed = 18;
    auto expected = reference_convert(random_bytes(size, seed));
    for (const fs::path &folder : {work, small}) {
        fs::path output_path = folder / "x.str.raw";
        mount(size, batch_size + 5 * block_size + 300, "stall", seed,
              {"--link-to", output_path.string()});
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid =
            start_program(work, {"mnt/x.str"}, program_under_test().c_str(), null_fd, null_fd);
        close(null_fd);
        // The first batch is written before the read that hangs.
        struct stat st = {};
        for (int i = 0; i < 500 && (stat(output_path.c_str(), &st) != 0 ||
                                    static_cast<std::size_t>(st.st_size) < batch_size);
             ++i)
            usleep(10000);
        usleep(100000);
        // The read it waits on is already with the filesystem, so the kill
        // takes effect only once the filesystem goes away.
        kill(pid, SIGKILL);
        unmount();
        waitpid(pid, nullptr, 0);
        auto output = read_file(output_path);
        EXPECT_EQ(output.size(), batch_size) << output_path;
        EXPECT_TRUE(std::equal(output.begin(), output.end(), expected.begin())) << output_path;
        if (folder == small) {
            ASSERT_EQ(stat(output_path.c_str(), &st), 0);
            EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, batch_size)
                << "room is held past the end on tmpfs";
        }
    }
}

// An input that ends before the size it showed at the start, as a file cut
// short while it is read: the run succeeds with the blocks it found, and no
// room reserved for the rest stays allocated past the output's end.
TEST_F(FailingFs, InputShorterThanItLookedLeavesNoRoomReserved)
{
    const std::size_t size = 8 * batch_size;
    const std::size_t end = batch_size + 5 * block_size + 300;
    const unsigned seed = 19;
    auto expected = reference_convert(random_bytes(end, seed));
    mount(size, end, "end", seed);
    auto r = run({"mnt/x.str"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(work / "x.str.raw"), expected);
    struct stat st = {};
    ASSERT_EQ(stat((work / "x.str.raw").c_str(), &st), 0);
    auto allocated = static_cast<std::size_t>(st.st_blocks) * 512;
    auto unit = static_cast<std::size_t>(st.st_blksize);
    EXPECT_LE(allocated, (expected.size() + unit - 1) / unit * unit)
        << "room reserved for " << size << " bytes is still allocated";
}

} // namespace
