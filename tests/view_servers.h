// The servers behind the views of a folder that the command tests mount:
// FUSE programs (bindfs, mergerfs, sshfs) run in the foreground, each in a
// process group of its own that the test ends and waits for; and an sshd
// of the test's own for sshfs, on a free port of 127.0.0.1, with a host key
// and a user key made for the one test in its scratch folder.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

inline std::string first_line_of(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Runs `words` with standard input from /dev/null and its output in `log`,
// in a process group of its own, whose number is the pid returned.
inline pid_t start_in_own_group(std::vector<std::string> words, const std::filesystem::path &log)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string log_path = log.string();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid); // whichever of the two runs first
    return pid;
}

// Ends a process group started by start_in_own_group and waits for its
// first process: asked to end, as a FUSE program then unmounts itself, and
// killed after five seconds.
inline void end_process_group(pid_t leader)
{
    kill(-leader, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(leader, nullptr, WNOHANG) == leader)
            return;
        usleep(10000);
    }
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
}

// Starts a FUSE program, `words` with -f among them, and waits until
// `mountpoint` shows another device. Returns its pid, or -1 with `*why`
// set when it ended first or took more than ten seconds.
inline pid_t start_fuse_server(const std::vector<std::string> &words,
                               const std::filesystem::path &mountpoint,
                               const std::filesystem::path &log, std::string *why)
{
    struct stat outside = {};
    stat(mountpoint.parent_path().c_str(), &outside);
    pid_t pid = start_in_own_group(words, log);
    for (int i = 0; pid > 0 && i < 1000; ++i) {
        struct stat inside = {};
        if (stat(mountpoint.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev)
            return pid;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            *why = words[0] + " did not mount: " + first_line_of(log);
            return -1;
        }
        usleep(10000);
    }
    if (pid > 0)
        end_process_group(pid);
    *why = words[0] + " did not mount in ten seconds: " + first_line_of(log);
    return -1;
}

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
inline int free_local_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&at), &length) == 0)
        port = ntohs(at.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

inline bool accepts_connections(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

// An sshd that lets root in with a key of the test's own. sshd started by
// root needs an empty folder /run/sshd to confine its unprivileged part
// in, which a test must not leave behind: it gets one on a tmpfs in a
// mount namespace of its own. It is also the first process of a PID
// namespace, so that when it ends, so does every process it started; its
// launcher ends it when `hold` is closed.
struct ssh_server {
    pid_t launcher = -1;
    int hold = -1;
    int port = -1;
};

inline void stop_ssh_server(ssh_server *s)
{
    if (s->hold >= 0) {
        close(s->hold);
        s->hold = -1;
    }
    if (s->launcher > 0) {
        waitpid(s->launcher, nullptr, 0);
        s->launcher = -1;
    }
}

// Makes the keys and the configuration in `scratch`, a folder made here,
// and starts the server. Returns an empty string when it listens, or why
// it cannot here.
inline std::string start_ssh_server(const std::filesystem::path &scratch, ssh_server *s)
{
    namespace fs = std::filesystem;
    if (geteuid() != 0)
        return "the sshd of the test runs as root, in namespaces of its own";
    if (access("/usr/sbin/sshd", X_OK) != 0 || std::system("command -v sshfs >/dev/null") != 0 ||
        std::system("command -v ssh-keygen >/dev/null") != 0)
        return "needs sshd, ssh-keygen and sshfs (tests/install_tools.sh installs them)";
    fs::create_directories(scratch);
    for (const char *key : {"host_key", "user_key"}) {
        std::string command = "ssh-keygen -q -t ed25519 -N '' -C str_to_raw_test -f " +
                              (scratch / key).string() + " </dev/null >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return std::string("ssh-keygen cannot make ") + key;
    }
    s->port = free_local_port();
    if (s->port < 0)
        return "no free port on 127.0.0.1";
    std::ofstream(scratch / "authorized_keys") << first_line_of(scratch / "user_key.pub") << "\n";
    std::ofstream(scratch / "known_hosts")
        << "[127.0.0.1]:" << s->port << " " << first_line_of(scratch / "host_key.pub") << "\n";
    std::ofstream(scratch / "sshd_config")
        << "Port " << s->port << "\nListenAddress 127.0.0.1\n"
        << "HostKey " << (scratch / "host_key").string() << "\nPidFile none\n"
        << "AuthorizedKeysFile " << (scratch / "authorized_keys").string() << "\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        << "Subsystem sftp internal-sftp\n";

    // Everything the children need is made before they are started. What
    // the launcher cannot do it says by its status: 3, no namespaces; 4, a
    // root that is no mount point (a chroot), under which a tmpfs on /run
    // might show outside.
    const std::string config = (scratch / "sshd_config").string();
    const std::string log_path = (scratch / "sshd.log").string();
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0)
        return "no pipe";
    s->launcher = fork();
    if (s->launcher == 0) {
        close(hold[1]);
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
            _exit(3);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(4);
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=755,size=1m") != 0 ||
            mkdir("/run/sshd", 0755) != 0)
            _exit(5);
        pid_t server = fork();
        if (server == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            if (log < 0 || in < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
                _exit(127);
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
            _exit(127);
        }
        char byte = 0;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        _exit(0);
    }
    close(hold[0]);
    s->hold = hold[1];
    for (int i = 0; i < 1000; ++i) {
        if (accepts_connections(s->port))
            return "";
        int status = 0;
        if (waitpid(s->launcher, &status, WNOHANG) == s->launcher) {
            s->launcher = -1;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (code == 3)
                return "cannot make a mount and PID namespace for sshd";
            if (code == 4)
                return "the root is no mount point (a chroot?): a tmpfs for sshd's /run/sshd "
                       "might show outside the test";
            break;
        }
        usleep(10000);
    }
    return "sshd did not start: " + first_line_of(log_path);
}

// The sshfs command that mounts `served` at `mountpoint` as root, with
// `options` (-o) added to its own.
inline std::vector<std::string> sshfs_command(const std::filesystem::path &scratch,
                                              const ssh_server &s,
                                              const std::filesystem::path &served,
                                              const std::filesystem::path &mountpoint,
                                              const std::string &options)
{
    std::vector<std::string> words = {
        "sshfs",
        "-f",
        "root@127.0.0.1:" + served.string(),
        mountpoint.string(),
        "-p",
        std::to_string(s.port),
        "-o",
        "IdentityFile=" + (scratch / "user_key").string() +
            ",UserKnownHostsFile=" + (scratch / "known_hosts").string() +
            ",GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,"
            "IdentitiesOnly=yes",
        "-o",
        "ssh_command=ssh -F /dev/null"};
    if (!options.empty())
        words.insert(words.end(), {"-o", options});
    return words;
}
