// The program run as its users run it: a separate process in a scratch
// directory, its standard output, error stream, exit status and files
// examined afterwards.
#include "files.h"
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const std::string usage_line = "Usage: " STR_TO_RAW_PROGRAM " <path_to_file.str>\n";
const std::string opening_error = "Error opening input/output files\n";
const std::string reading_error = "Error reading input file\n";
const std::string writing_error = "Error writing output file\n";

struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit
    std::string out;
    std::string err;
};

class Command : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "str_to_raw_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        work = dir / "work";
        fs::create_directory(work);
    }

    void TearDown() override
    {
        unmount_failing_input();
        if (!mounted.empty())
            umount(mounted.c_str());
        fs::remove_all(dir);
    }

#ifdef FAILING_INPUT_FS
    // Mounts at work/mnt a filesystem holding x.str, `size` random bytes
    // that misbehave from byte `at` on as `mode` says ("fail", "end" or
    // "stall"), and x.str.raw, a link to work/x.str.raw. Returns false when
    // it cannot be mounted here.
    bool mount_failing_input(std::size_t size, std::size_t at, const char *mode, unsigned seed)
    {
        fs::path mnt = work / "mnt";
        fs::create_directories(mnt);
        std::string args[] = {std::to_string(size), std::to_string(at), mode, std::to_string(seed),
                              (work / "x.str.raw").string()};
        fuse_server = fork();
        if (fuse_server == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execl(FAILING_INPUT_FS, FAILING_INPUT_FS, mnt.c_str(), args[0].c_str(), args[1].c_str(),
                  args[2].c_str(), args[3].c_str(), args[4].c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            struct stat st = {};
            if (stat((mnt / "x.str").c_str(), &st) == 0)
                return true;
            if (waitpid(fuse_server, nullptr, WNOHANG) == fuse_server) {
                fuse_server = -1;
                return false;
            }
            usleep(10000);
        }
        return false;
    }
#endif

    void unmount_failing_input()
    {
        if (fuse_server <= 0)
            return;
        umount2((work / "mnt").c_str(), MNT_DETACH);
        kill(fuse_server, SIGKILL); // a stalled read keeps it from ending by itself
        waitpid(fuse_server, nullptr, 0);
        fuse_server = -1;
    }

    // Starts the program in `work` with `args` after its name, its standard
    // output and error stream going to `out_fd` and `err_fd`, with the
    // signal dispositions a shell hands its commands, and returns its pid.
    pid_t start(const std::vector<std::string> &args, const char *name, int out_fd, int err_fd,
                std::optional<rlim_t> file_size_limit = std::nullopt)
    {
        // Under an emulator the program is started through it, which is
        // told the name to hand the program (qemu's -0).
        std::vector<std::string> words;
        std::istringstream launcher(STR_TO_RAW_LAUNCHER);
        for (std::string word; launcher >> word;)
            words.push_back(word);
        if (!words.empty() && name != nullptr)
            words.insert(words.end(), {"-0", name, STR_TO_RAW_PROGRAM});
        else if (name != nullptr)
            words.emplace_back(name);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const char *path = emulated() ? argv[0] : STR_TO_RAW_PROGRAM;

        pid_t pid = fork();
        if (pid == 0) {
            int in_fd = open("/dev/null", O_RDONLY);
            if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
                chdir(work.c_str()) != 0)
                _exit(127);
            // A write past a file-size limit or into a pipe without a reader
            // raises a signal that kills, unless the program sees to it.
            std::signal(SIGXFSZ, SIG_DFL);
            std::signal(SIGPIPE, SIG_DFL);
            if (file_size_limit) {
                rlimit limit{*file_size_limit, *file_size_limit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    _exit(127);
            }
            execvp(path, argv.data());
            _exit(127);
        }
        return pid;
    }

    static bool emulated()
    {
        return STR_TO_RAW_LAUNCHER[0] != '\0';
    }

    // Runs the program to its end. Standard output and the error stream are
    // pipes (a file-size limit does not apply to them), read once the
    // program has ended.
    run_result run(const std::vector<std::string> &args, const char *name = STR_TO_RAW_PROGRAM,
                   std::optional<rlim_t> file_size_limit = std::nullopt)
    {
        int out_pipe[2];
        int err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
            return {};
        pid_t pid = start(args, name, out_pipe[1], err_pipe[1], file_size_limit);
        close(out_pipe[1]);
        close(err_pipe[1]);
        run_result result;
        int wstatus = 0;
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
        result.out = drain(out_pipe[0]);
        result.err = drain(err_pipe[0]);
        return result;
    }

    static std::string drain(int fd)
    {
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return text;
    }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(work))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir, work;
    std::string mounted;
    pid_t fuse_server = -1;
};

TEST_F(Command, WithoutAPathPrintsUsageAndCreatesNothing)
{
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {STR_TO_RAW_PROGRAM, usage_line},
        {"convert me", "Usage: convert me <path_to_file.str>\n"},
        // Started with an empty argument vector: no name to show.
        {nullptr, "Usage: str_to_raw <path_to_file.str>\n"},
    };
    for (const auto &c : cases) {
        if (c.name == nullptr && emulated())
            continue; // an emulator always hands the program a name
        auto r = run({}, c.name);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(Command, WritesTheConvertedFileBesideTheInput)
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
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        auto input = random_bytes(2 * block_size + 952, seed++);
        write_file(work / c.input, input);
        auto r = run({c.input, "ignored.str", "--help"});
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto output = read_file(work / c.output);
        EXPECT_EQ(output.size(), 2 * block_size);
        EXPECT_EQ(output, reference_convert(input)) << c.input;
        EXPECT_FALSE(fs::exists(work / "ignored.str.raw"));
        EXPECT_EQ(read_file(work / c.input), input) << "the input is left as it was";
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

TEST_F(Command, ReplacesAnExistingOutput)
{
    auto input = random_bytes(block_size, 3);
    write_file(work / "x.str", input);
    write_file(work / "x.str.raw", random_bytes(5000, 4));
    auto r = run({"x.str"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work / "x.str.raw"), reference_convert(input));
}

TEST_F(Command, EmptyInputGivesEmptyOutput)
{
    write_file(work / "x.str", {});
    auto r = run({"x.str"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::exists(work / "x.str.raw"));
    EXPECT_EQ(fs::file_size(work / "x.str.raw"), 0U);
}

TEST_F(Command, MissingInputLeavesAnExistingOutputAlone)
{
    auto r = run({"missing.str"});
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(entries().empty());

    auto old = random_bytes(3000, 8);
    write_file(work / "missing.str.raw", old);
    r = run({"missing.str"});
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(work / "missing.str.raw"), old);
}

TEST_F(Command, OutputThatCannotBeCreatedIsAnOpeningError)
{
    write_file(work / "x.str", random_bytes(block_size, 2));
    fs::create_directory(work / "x.str.raw");
    auto r = run({"x.str"});
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
}

TEST_F(Command, DirectoryAsInputIsAnOpeningErrorAndCreatesNothing)
{
    fs::create_directory(work / "d");
    for (const char *path : {"d", "d/", "."}) {
        auto r = run({path});
        EXPECT_EQ(r.out, opening_error) << path;
        EXPECT_EQ(r.status, 255) << path;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries(), std::vector<std::string>{"d"}) << path;
        EXPECT_TRUE(fs::is_empty(work / "d")) << path;
    }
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

TEST_F(Command, FullDiskIsReported)
{
    for (std::size_t size : {block_size, 3 * batch_size + 100}) {
        write_file(work / "x.str", random_bytes(size, 6));
        fs::remove(work / "x.str.raw");
        fs::create_symlink("/dev/full", work / "x.str.raw");
        auto r = run({"x.str"});
        EXPECT_EQ(r.out, writing_error) << size;
        EXPECT_EQ(r.status, 255) << size;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Command, OutputPathThatIsTheInputIsRefused)
{
    auto input = random_bytes(3 * block_size, 9);
    write_file(work / "x.str", input);
    for (bool hard : {true, false}) {
        fs::remove(work / "x.str.raw");
        if (hard)
            fs::create_hard_link(work / "x.str", work / "x.str.raw");
        else
            fs::create_symlink("x.str", work / "x.str.raw");
        auto r = run({"x.str"});
        EXPECT_EQ(r.out, opening_error) << (hard ? "hard link" : "symbolic link");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(work / "x.str"), input) << "the input must survive";
    }
}

// A file-size limit makes writes fail once the output reaches it, under the
// shell's default SIGXFSZ, which would kill the run: the run must say so,
// and the output must hold the start of the right bytes.
TEST_F(Command, FileSizeLimitIsReportedWithACorrectPrefix)
{
    auto input = random_bytes(3 * batch_size + 5 * block_size + 77, 12);
    auto expected = reference_convert(input);
    write_file(work / "x.str", input);
    const rlim_t limits[] = {
        0, 100, 1023, 1024, 4096, batch_size, batch_size + 512, expected.size() - 1};
    for (rlim_t limit : limits) {
        auto r = run({"x.str"}, STR_TO_RAW_PROGRAM, limit);
        EXPECT_EQ(r.out, writing_error) << "limit " << limit;
        EXPECT_EQ(r.status, 255) << "limit " << limit;
        auto output = read_file(work / "x.str.raw");
        EXPECT_LE(output.size(), limit);
        EXPECT_TRUE(std::equal(output.begin(), output.end(), expected.begin()))
            << "limit " << limit;
    }
    // A limit the output just fits in is no failure.
    auto r = run({"x.str"}, STR_TO_RAW_PROGRAM, expected.size());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work / "x.str.raw"), expected);
}

// A real filesystem that fills up midway.
TEST_F(Command, FilesystemThatFillsUpIsReportedWithACorrectPrefix)
{
    fs::path small = work / "small";
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); the full-disk case is covered through /dev/full";
    mounted = small.string();
    auto input = random_bytes(200 * block_size + 10, 13);
    auto expected = reference_convert(input);
    write_file(work / "x.str", input);
    fs::create_symlink(small / "x.str.raw", work / "x.str.raw");
    auto r = run({"x.str"});
    EXPECT_EQ(r.out, writing_error);
    EXPECT_EQ(r.status, 255);
    auto output = read_file(small / "x.str.raw");
    EXPECT_LT(output.size(), expected.size());
    EXPECT_TRUE(std::equal(output.begin(), output.end(), expected.begin()));
}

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
// However the two interleave, the input must never change.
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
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
    EXPECT_GT(refused, 0) << "the link was never met; the race was not exercised";
    std::printf("%d runs refused the linked output, %d converted\n", refused, converted);
}

// A read error part-way through the input, a real one from the kernel, with
// the output meeting a file-size limit too. The message must be true of the
// output: the reading error promises every complete block before the failure.
TEST_F(Command, ReadAndWriteFailingTogetherReportTheWrite)
{
#ifndef FAILING_INPUT_FS
    GTEST_SKIP() << "built without fuse3: no input whose reads fail part-way";
#else
    const std::size_t size = 3 * batch_size;
    const unsigned seed = 16;
    auto expected = reference_convert(random_bytes(size, seed));
    for (std::size_t fail_at : {batch_size + 3 * block_size + 100, 2 * batch_size + 10}) {
        if (!mount_failing_input(size, fail_at, "fail", seed))
            GTEST_SKIP() << "cannot mount a FUSE filesystem here";
        const std::size_t complete = fail_at / block_size * block_size;
        const rlim_t limits[] = {
            0, 1000, batch_size - 1, batch_size, batch_size + 1000, complete - 1, complete};
        for (rlim_t limit : limits) {
            fs::remove(work / "x.str.raw");
            auto r = run({"mnt/x.str"}, STR_TO_RAW_PROGRAM, limit);
            auto output = read_file(work / "x.str.raw");
            std::string where =
                "fail at " + std::to_string(fail_at) + ", limit " + std::to_string(limit);
            EXPECT_EQ(r.status, 255) << where;
            EXPECT_TRUE(std::equal(output.begin(), output.end(), expected.begin())) << where;
            if (limit < complete) {
                EXPECT_EQ(r.out, writing_error) << where;
                EXPECT_LE(output.size(), limit) << where;
            } else {
                EXPECT_EQ(r.out, reading_error) << where;
                EXPECT_EQ(output.size(), complete) << where;
            }
        }
        unmount_failing_input();
    }
#endif
}

// Room reserved for the output must never show: a run killed part-way, here
// while it waits on a read that never returns, leaves an output no longer
// than the blocks it wrote, and those bytes are right.
TEST_F(Command, KilledRunLeavesOnlyWhatItWrote)
{
#ifndef FAILING_INPUT_FS
    GTEST_SKIP() << "built without fuse3: no input whose reads hang";
#else
    const std::size_t size = 3 * batch_size;
    const unsigned seed = 18;
    auto expected = reference_convert(random_bytes(size, seed));
    if (!mount_failing_input(size, batch_size + 5 * block_size + 300, "stall", seed))
        GTEST_SKIP() << "cannot mount a FUSE filesystem here";
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = start({"mnt/x.str"}, STR_TO_RAW_PROGRAM, null_fd, null_fd);
    close(null_fd);
    // The first batch is written before the read that hangs.
    struct stat st = {};
    for (int i = 0; i < 500 && (stat((work / "x.str.raw").c_str(), &st) != 0 ||
                                static_cast<std::size_t>(st.st_size) < batch_size);
         ++i)
        usleep(10000);
    usleep(100000);
    // The read it waits on is already with the filesystem, so the kill
    // takes effect only once the filesystem goes away.
    kill(pid, SIGKILL);
    unmount_failing_input();
    waitpid(pid, nullptr, 0);
    auto output = read_file(work / "x.str.raw");
    EXPECT_EQ(output.size(), batch_size);
    EXPECT_TRUE(std::equal(output.begin(), output.end(), expected.begin()));
#endif
}

// An input that ends before the size it showed at the start, as a file cut
// short while it is read: the run succeeds with the blocks it found, and no
// room reserved for the rest stays allocated past the output's end.
TEST_F(Command, InputShorterThanItLookedLeavesNoRoomReserved)
{
#ifndef FAILING_INPUT_FS
    GTEST_SKIP() << "built without fuse3: no input that ends before its size";
#else
    const std::size_t size = 8 * batch_size;
    const std::size_t end = batch_size + 5 * block_size + 300;
    const unsigned seed = 19;
    auto expected = reference_convert(random_bytes(end, seed));
    if (!mount_failing_input(size, end, "end", seed))
        GTEST_SKIP() << "cannot mount a FUSE filesystem here";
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
#endif
}

} // namespace
