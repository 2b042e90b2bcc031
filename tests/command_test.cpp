// The program run as its users run it, met by real faults that POSIX calls
// can make: a file-size limit, /dev/full, a small tmpfs that fills up,
// FIFOs, a link made by another process, and a filesystem of our own whose
// reads fail, end early or hang, and whose output fails at close. What runs
// on every platform is in portable_command_test.cpp.
#include "files.h"
#include "program.h"
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <linux/loop.h>
#include <sys/ioctl.h>

namespace fs = std::filesystem;

namespace
{

const std::string opening_error = "Error opening input/output files\n";
const std::string reading_error = "Error reading input file\n";
const std::string writing_error = "Error writing output file\n";

class Command : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir = make_scratch_folder("str_to_raw_command");
        ASSERT_FALSE(dir.empty()) << "cannot make a scratch folder";
        work = dir / "work";
        fs::create_directory(work);
    }

    // The mounts go first, last first; the scratch folder goes only once
    // nothing is mounted in it, so that no file is removed through a mount.
    void TearDown() override
    {
        bool unmounted = true;
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            if (!unmount(*it)) {
                ADD_FAILURE() << "cannot unmount " << *it;
                unmounted = false;
            }
        }
        if (!dir.empty() && unmounted)
            fs::remove_all(dir);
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

    run_result run(const std::vector<std::string> &args, const char *name = STR_TO_RAW_PROGRAM,
                   std::optional<rlim_t> file_size_limit = std::nullopt)
    {
        return run_program(work, args, name, file_size_limit);
    }

    fs::path dir, work;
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
        {"convert me", "Usage: convert me <path_to_file.str>\n"},
        {nullptr, "Usage: str_to_raw <path_to_file.str>\n"},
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
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << why_not("cannot open /dev/full for writing");
    close(full);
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
    if (auto why = mount_tmpfs(small, "64k"); !why.empty())
        GTEST_SKIP() << why << "; the full-disk case is covered through /dev/full";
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

// The output path reaches the input through another view of it, which the
// system shows under another device number. Each set-up makes `input`,
// whose bytes must survive, and the path to give the program; it returns an
// empty string when it made them, or why it cannot here.
struct view_case {
    const char *name;
    std::string (*set_up)(const fs::path &work, std::vector<fs::path> *mounts, int *loop_number);
};

void PrintTo(const view_case &c, std::ostream *os)
{
    *os << c.name;
}

// x.str.raw is a symbolic link to the input's real path, while the
// program is given the input through the view mounted at work/view.
std::string link_back_to(const fs::path &real_folder)
{
    std::error_code failed;
    fs::create_symlink(real_folder / "x.str", real_folder / "x.str.raw", failed);
    return failed ? "cannot make a symbolic link: " + failed.message() : "";
}

const view_case view_cases[] = {
    {"bind_mount", // the same device: the plain check
     [](const fs::path &work, std::vector<fs::path> *mounts, int *) -> std::string {
         fs::create_directories(work / "view");
         if (mount((work / "real").c_str(), (work / "view").c_str(), nullptr, MS_BIND, nullptr) !=
             0)
             return why_not("cannot bind-mount");
         mounts->push_back(work / "view");
         return link_back_to(work / "real");
     }},
    {"overlayfs",
     [](const fs::path &work, std::vector<fs::path> *mounts, int *) -> std::string {
         for (const char *d : {"upper", "scratch", "view"})
             fs::create_directories(work / d);
         std::string options = "lowerdir=" + (work / "real").string() +
                               ",upperdir=" + (work / "upper").string() +
                               ",workdir=" + (work / "scratch").string();
         if (mount("overlay", (work / "view").c_str(), "overlay", 0, options.c_str()) != 0)
             return why_not("cannot mount an overlayfs");
         mounts->push_back(work / "view");
         return link_back_to(work / "real");
     }},
    {"fuse_passthrough",
     [](const fs::path &work, std::vector<fs::path> *mounts, int *) -> std::string {
         fs::create_directories(work / "view");
         std::string command = "bindfs --no-allow-other " + shell_quoted((work / "real").string()) +
                               " " + shell_quoted((work / "view").string()) + " 2>/dev/null";
         if (std::system(command.c_str()) != 0)
             return "cannot mount with bindfs (is it installed? is /dev/fuse there?)";
         mounts->push_back(work / "view");
         return link_back_to(work / "real");
     }},
    {"second_device_node", // view/x.str is a loop device; x.str.raw a node of its own for it
     [](const fs::path &work, std::vector<fs::path> *, int *loop_number) -> std::string {
         int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
         if (control < 0)
             return why_not("no loop devices here");
         int n = ioctl(control, LOOP_CTL_GET_FREE);
         close(control);
         std::string device = "/dev/loop" + std::to_string(n);
         int loop = n < 0 ? -1 : open(device.c_str(), O_RDWR | O_CLOEXEC);
         int image = open((work / "real" / "x.str").c_str(), O_RDWR | O_CLOEXEC);
         bool attached = loop >= 0 && image >= 0 && ioctl(loop, LOOP_SET_FD, image) == 0;
         if (attached)
             *loop_number = n;
         struct stat st = {};
         bool known = loop >= 0 && fstat(loop, &st) == 0;
         close(image);
         close(loop);
         if (!attached || !known)
             return why_not("cannot attach a loop device");
         fs::create_directories(work / "view");
         fs::create_symlink(device, work / "view" / "x.str");
         if (mknod((work / "view" / "x.str.raw").c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
             return why_not("cannot make a device node");
         return "";
     }},
};

class AnotherView : public Command, public ::testing::WithParamInterface<view_case>
{
  protected:
    void TearDown() override
    {
        if (loop_number >= 0) {
            int loop = open(("/dev/loop" + std::to_string(loop_number)).c_str(), O_RDWR);
            ioctl(loop, LOOP_CLR_FD, 0);
            close(loop);
        }
        Command::TearDown();
    }

    int loop_number = -1;
};

TEST_P(AnotherView, OfTheInputIsRefusedAndTheInputSurvives)
{
    auto input = random_bytes(4 * block_size, 40);
    fs::create_directories(work / "real");
    write_file(work / "real" / "x.str", input);
    std::string why = GetParam().set_up(work, &mounts, &loop_number);
    if (!why.empty())
        GTEST_SKIP() << why;
    auto r = run({"view/x.str"});
    EXPECT_EQ(r.out, opening_error);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(work / "view" / "x.str"), input) << "the input as the program saw it";
    EXPECT_EQ(read_file(work / "real" / "x.str"), input) << "the input's own file";
}

INSTANTIATE_TEST_SUITE_P(Views, AnotherView, ::testing::ValuesIn(view_cases),
                         [](const ::testing::TestParamInfo<view_case> &info) {
                             return std::string(info.param.name);
                         });

// Two different files that share an inode number, each on a file system of
// its own, are two files: the run converts.
TEST_F(Command, SameInodeNumberOnTwoFileSystemsIsNoSameFile)
{
    for (const char *name : {"a", "b"})
        if (auto why = mount_tmpfs(work / name, "1m"); !why.empty())
            GTEST_SKIP() << why;
    // The first file on a new tmpfs gets the same inode number on each. The
    // two are the same size, and only their modification times tell them
    // apart: the other's is an hour back, as a copy that keeps times has.
    // (Written within one clock tick, they would agree on it too, and the
    // run would be refused: the safe way to be wrong.)
    auto input = random_bytes(3 * block_size, 41);
    write_file(work / "a" / "x.str", input);
    write_file(work / "b" / "other", random_bytes(input.size(), 42));
    fs::last_write_time(work / "b" / "other",
                        fs::last_write_time(work / "a" / "x.str") - std::chrono::hours(1));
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
    // otherwise.
    void mount(std::size_t size, std::size_t at, const char *mode, unsigned seed,
               const std::string &output = "")
    {
        fs_.mountpoint = work / "mnt";
        ASSERT_TRUE(mount_failing_fs(&fs_, FAILING_INPUT_FS, size, at, mode, seed,
                                     output.empty() ? (work / "x.str.raw").string() : output))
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
// output: the reading error promises every complete block before the failure.
TEST_F(FailingFs, ReadAndWriteFailingTogetherReportTheWrite)
{
    const std::size_t size = 3 * batch_size;
    const unsigned seed = 16;
    auto expected = reference_convert(random_bytes(size, seed));
    for (std::size_t fail_at : {batch_size + 3 * block_size + 100, 2 * batch_size + 10}) {
        mount(size, fail_at, "fail", seed);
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
        unmount();
    }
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
        mount(size, c.at, c.input, 17, "close-fails");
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
        mount(size, batch_size + 5 * block_size + 300, "stall", seed, output_path.string());
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid = start_program(work, {"mnt/x.str"}, STR_TO_RAW_PROGRAM, null_fd, null_fd);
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
