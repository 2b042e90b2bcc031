// Starting the program under test as its users do, and the mounts that some
// tests put under it. The test's build names its program
// (STR_TO_RAW_BUILT_PROGRAM) and, for another processor, the emulator that
// runs it (STR_TO_RAW_LAUNCHER).
#pragma once

#include "files.h"
#include "messages.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The program under test: the one the environment variable
// STR_TO_RAW_PROGRAM names when it is set, as the release checks set it to
// each program they ship; otherwise the build's. A UTF-8 path.
inline const std::string &program_under_test()
{
    static const std::string program = [] {
#if defined(_WIN32)
        const wchar_t *given = _wgetenv(L"STR_TO_RAW_PROGRAM");
        if (given != nullptr && *given != L'\0') {
            int n = WideCharToMultiByte(CP_UTF8, 0, given, -1, nullptr, 0, nullptr, nullptr);
            std::string utf8(static_cast<std::size_t>(n), '\0');
            WideCharToMultiByte(CP_UTF8, 0, given, -1, utf8.data(), n, nullptr, nullptr);
            utf8.pop_back(); // the terminating null
            return utf8;
        }
#else
        const char *given = std::getenv("STR_TO_RAW_PROGRAM");
        if (given != nullptr && *given != '\0')
            return std::string(given);
#endif
        return std::string(STR_TO_RAW_BUILT_PROGRAM);
    }();
    return program;
}

struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit
    std::string out;
    std::string err;
};

// A word as the command interpreter (sh, or cmd on Windows) takes it whole.
inline std::string shell_quoted(const std::string &word)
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

// Runs `command` through the command interpreter and returns its exit
// status. On Windows the interpreter is given the UTF-16 text, so that any
// name reaches the program.
inline int run_shell(const std::string &command)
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

// Runs the program with `args` after its name through the command
// interpreter, in the current folder, its standard output and error stream
// caught in files in `scratch`; `tail` follows on the command line.
inline run_result run_through_shell(const std::filesystem::path &scratch,
                                    const std::vector<std::string> &args,
                                    const std::string &tail = "")
{
    // Appended piece by piece: g++ 12 takes "a" + b for an overlapping copy
    // here and warns.
    std::string command = STR_TO_RAW_LAUNCHER;
    command.append(" ").append(shell_quoted(program_under_test()));
    for (const auto &a : args)
        command.append(" ").append(shell_quoted(a));
    command.append(" >").append(shell_quoted((scratch / "out.txt").string()));
    command.append(" 2>").append(shell_quoted((scratch / "err.txt").string())).append(tail);
    run_result r;
    r.status = run_shell(command);
    auto out = read_file(scratch / "out.txt");
    auto err = read_file(scratch / "err.txt");
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

#if !defined(_WIN32)

// True when the program runs under an emulator.
inline bool emulated()
{
    return STR_TO_RAW_LAUNCHER[0] != '\0';
}

// Starts the program in `work` with `args` after `name` (nullptr: an empty
// argument vector), its standard output and error stream going to `out_fd`
// and `err_fd`, with the signal dispositions a shell hands its commands and
// an optional file-size limit. Returns its pid.
inline pid_t start_program(const std::filesystem::path &work, const std::vector<std::string> &args,
                           const char *name, int out_fd, int err_fd,
                           std::optional<rlim_t> file_size_limit = std::nullopt)
{
    // Under an emulator the program is started through it, which is told
    // the name to hand the program (qemu's -0).
    std::vector<std::string> words;
    std::istringstream launcher(STR_TO_RAW_LAUNCHER);
    for (std::string word; launcher >> word;)
        words.push_back(word);
    if (!words.empty() && name != nullptr)
        words.insert(words.end(), {"-0", name, program_under_test()});
    else if (name != nullptr)
        words.emplace_back(name);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const char *path = emulated() ? argv[0] : program_under_test().c_str();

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

inline std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// Runs the program to its end. Standard output and the error stream are
// pipes (a file-size limit does not apply to them), read once the program
// has ended.
inline run_result run_program(const std::filesystem::path &work,
                              const std::vector<std::string> &args,
                              const char *name = program_under_test().c_str(),
                              std::optional<rlim_t> file_size_limit = std::nullopt)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {};
    pid_t pid = start_program(work, args, name, out_pipe[1], err_pipe[1], file_size_limit);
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

// Why a set-up that needs the system's help failed, from errno. Mounts,
// loop devices, device nodes and some devices are for root alone, so a run
// that is not root says so too.
inline std::string why_not(const char *what)
{
    std::string why = std::string(what) + ": " + std::strerror(errno);
    return geteuid() == 0 ? why : why + " (the run is not root)";
}

// True when `command` is a program on PATH.
inline bool installed(const char *command)
{
    return std::system(("command -v " + std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// Takes the mount at `at` away at once, even while a process still waits
// on it. Root detaches it itself; any other user has fusermount3 detach
// the FUSE mounts the user made. Returns false when it is still there.
inline bool unmount(const std::filesystem::path &at)
{
    if (umount2(at.c_str(), MNT_DETACH) == 0)
        return true;
    if (errno != EPERM)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        execlp("fusermount3", "fusermount3", "-u", "-z", at.c_str(), nullptr);
        _exit(127);
    }
    int wstatus = 0;
    return pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) &&
           WEXITSTATUS(wstatus) == 0;
}

// The test filesystem of failing_input_fs.cpp, mounted at `mountpoint` by a
// server process of its own.
struct failing_fs {
    std::filesystem::path mountpoint;
    pid_t server = -1;
};

// Mounts the test filesystem: MOUNTPOINT/x.str holds `size` random bytes
// that misbehave from byte `at` on as `mode` says ("fail", "end" or
// "stall"), and MOUNTPOINT/x.str.raw is as `output`, one of the flags that
// failing_input_fs.cpp lists, says. Returns false when it cannot be
// mounted.
inline bool mount_failing_fs(failing_fs *fs, const char *server_program, std::size_t size,
                             std::size_t at, const char *mode, unsigned seed,
                             const std::vector<std::string> &output)
{
    std::filesystem::create_directories(fs->mountpoint);
    std::vector<std::string> words = {
        server_program, fs->mountpoint.string(), std::to_string(size), std::to_string(at),
        mode,           std::to_string(seed)};
    words.insert(words.end(), output.begin(), output.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    fs->server = fork();
    if (fs->server == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(server_program, argv.data());
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        struct stat st = {};
        if (stat((fs->mountpoint / "x.str").c_str(), &st) == 0)
            return true;
        if (waitpid(fs->server, nullptr, WNOHANG) == fs->server) {
            fs->server = -1;
            return false;
        }
        usleep(10000);
    }
    return false;
}

// Unmounts the test filesystem and ends its server. Returns false when the
// mount is still there.
inline bool unmount_failing_fs(failing_fs *fs)
{
    if (fs->server <= 0)
        return true;
    bool gone = unmount(fs->mountpoint);
    kill(fs->server, SIGKILL); // a stalled read keeps it from ending by itself
    waitpid(fs->server, nullptr, 0);
    fs->server = -1;
    return gone;
}

#endif
