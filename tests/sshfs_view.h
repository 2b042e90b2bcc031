// A folder seen through sshfs, served by an sshd of the test's own on
// 127.0.0.1, with a host key and a user key made for the one test in its
// scratch folder. Needs root: sshd runs as root, in a mount and PID
// namespace of its own, so that the folder it needs for its privilege
// separation (/run/sshd) exists only there, and so that ending the
// namespace's first process ends every process the server started.
#pragma once

#include "files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// The server and the client of one mount. The server's launcher ends the
// namespace, and with it the server, when `hold` is closed.
struct sshfs_view {
    pid_t launcher = -1;
    int hold = -1;
    pid_t client = -1; // leads a process group: sshfs and the ssh it starts
};

inline std::string first_line_of(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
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

// Ends the client, then the server's namespace; waits for both.
inline void stop_sshfs_view(sshfs_view *v)
{
    if (v->client > 0) {
        kill(-v->client, SIGKILL);
        waitpid(v->client, nullptr, 0);
        v->client = -1;
    }
    if (v->hold >= 0) {
        close(v->hold);
        v->hold = -1;
    }
    if (v->launcher > 0) {
        waitpid(v->launcher, nullptr, 0);
        v->launcher = -1;
    }
}

// Mounts `served` at `mountpoint` through sshfs over a new sshd, with
// `options` (-o) added to sshfs's own. Returns an empty string when it is
// mounted, or why it cannot be here; stop_sshfs_view undoes what was done
// either way, but for the mount itself.
inline std::string start_sshfs_view(const std::filesystem::path &scratch,
                                    const std::filesystem::path &served,
                                    const std::filesystem::path &mountpoint,
                                    const std::string &options, sshfs_view *v)
{
    namespace fs = std::filesystem;
    if (geteuid() != 0)
        return "the sshd of the test runs as root";
    if (access("/usr/sbin/sshd", X_OK) != 0 || std::system("command -v sshfs >/dev/null") != 0 ||
        std::system("command -v ssh-keygen >/dev/null") != 0)
        return "needs sshd, ssh-keygen and sshfs (tests/install_tools.sh installs them)";
    fs::create_directories(scratch);
    fs::create_directories(mountpoint);
    for (const char *key : {"host_key", "user_key"}) {
        std::string command = "ssh-keygen -q -t ed25519 -N '' -C str_to_raw_test -f " +
                              (scratch / key).string() + " </dev/null >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return std::string("ssh-keygen cannot make ") + key;
    }
    int port = free_local_port();
    if (port < 0)
        return "no free port on 127.0.0.1";
    std::ofstream(scratch / "authorized_keys") << first_line_of(scratch / "user_key.pub") << "\n";
    std::ofstream(scratch / "known_hosts")
        << "[127.0.0.1]:" << port << " " << first_line_of(scratch / "host_key.pub") << "\n";
    std::ofstream(scratch / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\n"
        << "HostKey " << (scratch / "host_key").string() << "\nPidFile none\n"
        << "AuthorizedKeysFile " << (scratch / "authorized_keys").string() << "\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        << "Subsystem sftp internal-sftp\n";

    // Everything the children need is made before they are started.
    const std::string config = (scratch / "sshd_config").string();
    const std::string server_log = (scratch / "sshd.log").string();
    const std::string client_log = (scratch / "sshfs.log").string();
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0)
        return "no pipe";
    v->launcher = fork();
    if (v->launcher == 0) {
        close(hold[1]);
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=755,size=1m") != 0 ||
            mkdir("/run/sshd", 0755) != 0)
            _exit(2);
        pid_t server = fork();
        if (server == 0) {
            // The namespace's first process: when it ends, so does the rest.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int log = open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(log, 1);
            dup2(log, 2);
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
    v->hold = hold[1];
    bool listening = false;
    for (int i = 0; i < 1000 && !listening; ++i) {
        if (waitpid(v->launcher, nullptr, WNOHANG) == v->launcher) {
            v->launcher = -1;
            break;
        }
        listening = accepts_connections(port);
        if (!listening)
            usleep(10000);
    }
    if (!listening)
        return "sshd did not start: " + first_line_of(server_log);

    std::vector<std::string> words = {
        "sshfs",
        "-f",
        "root@127.0.0.1:" + served.string(),
        mountpoint.string(),
        "-p",
        std::to_string(port),
        "-o",
        "IdentityFile=" + (scratch / "user_key").string() +
            ",UserKnownHostsFile=" + (scratch / "known_hosts").string() +
            ",GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,"
            "IdentitiesOnly=yes",
        "-o",
        "ssh_command=ssh -F /dev/null"};
    if (!options.empty())
        words.insert(words.end(), {"-o", options});
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    v->client = fork();
    if (v->client == 0) {
        setpgid(0, 0);
        int log = open(client_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvp("sshfs", argv.data());
        _exit(127);
    }
    setpgid(v->client, v->client); // whichever of the two runs first
    struct stat outside = {};
    stat(mountpoint.parent_path().c_str(), &outside);
    for (int i = 0; i < 1000; ++i) {
        struct stat inside = {};
        if (stat(mountpoint.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev)
            return "";
        if (waitpid(v->client, nullptr, WNOHANG) == v->client) {
            v->client = -1;
            break;
        }
        usleep(10000);
    }
    return "sshfs did not mount: " + first_line_of(client_log);
}
