// A one-file filesystem whose input misbehaves part-way, for the command
// tests: real reads from the kernel that fail, end early or hang, and an
// output whose close fails.
//
//     failing_input_fs MOUNTPOINT SIZE AT MODE SEED --link-to OUTPUT
//     failing_input_fs MOUNTPOINT SIZE AT MODE SEED --close-fails
//     failing_input_fs MOUNTPOINT SIZE AT MODE SEED --unreadable-twin
//
// serves MOUNTPOINT/x.str, a regular file that claims SIZE bytes of
// random_bytes(SIZE, SEED). Reads at or past byte AT, by MODE:
//     fail   fail with EIO;
//     end    find the end of the file, as if it had shrunk since;
//     stall  never return, until the filesystem is killed.
// MOUNTPOINT/x.str.raw is, with --link-to, a symbolic link to OUTPUT, so the
// converter's output lands outside, on a filesystem the test controls; with
// --close-fails, a file of this filesystem that takes every write (it keeps
// only their size and reads as zeros) and then fails its close with EDQUOT,
// as a network file system reports a full quota only at close; with
// --unreadable-twin, a second name for x.str, another inode with the same
// size and times, through which the input can be written and cut but that
// refuses to be opened for reading, so that no program can compare the
// bytes behind the two names. Runs in the foreground until unmounted or
// killed.
#define FUSE_USE_VERSION 31

#include "random_bytes.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<unsigned char> content;
std::size_t at_byte;
std::string mode;
std::string output;           // what x.str.raw links to
bool close_fails = false;     // x.str.raw is instead a file of ours whose close fails
bool unreadable_twin = false; // or x.str again, never opened for reading
std::size_t output_size = 0;  // what was written to it

int get_attributes(const char *path, struct stat *st, fuse_file_info * /*fi*/)
{
    *st = {};
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, "/x.str") == 0 ||
               (std::strcmp(path, "/x.str.raw") == 0 && unreadable_twin)) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(content.size());
    } else if (std::strcmp(path, "/x.str.raw") == 0 && close_fails) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(output_size);
    } else if (std::strcmp(path, "/x.str.raw") == 0) {
        st->st_mode = S_IFLNK | 0777;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(output.size());
    } else {
        return -ENOENT;
    }
    return 0;
}

int read_link(const char *path, char *buf, std::size_t size)
{
    if (std::strcmp(path, "/x.str.raw") != 0)
        return -EINVAL;
    std::size_t n = std::min(size - 1, output.size());
    std::memcpy(buf, output.data(), n);
    buf[n] = '\0';
    return 0;
}

int open_file(const char *path, fuse_file_info *fi)
{
    bool is_output = std::strcmp(path, "/x.str.raw") == 0;
    if (std::strcmp(path, "/x.str") != 0 && !(is_output && (close_fails || unreadable_twin)))
        return -ENOENT;
    if (is_output && unreadable_twin && (fi->flags & O_ACCMODE) != O_WRONLY)
        return -EACCES;
    // Reads go straight to this process, so a short answer reaches the
    // reader as it is instead of being taken for the end of the file.
    fi->direct_io = 1;
    return 0;
}

int read_file(const char *path, char *buf, std::size_t size, off_t offset, fuse_file_info * /*fi*/)
{
    auto at = static_cast<std::size_t>(offset);
    if (std::strcmp(path, "/x.str.raw") == 0) {
        // The output of ours keeps its size, not its bytes: it reads as zeros.
        std::size_t n = at < output_size ? std::min(size, output_size - at) : 0;
        std::memset(buf, 0, n);
        return static_cast<int>(n);
    }
    if (at >= at_byte && mode == "fail")
        return -EIO;
    while (at >= at_byte && mode == "stall")
        pause();
    std::size_t end = std::min({at + size, at_byte, content.size()});
    if (at >= end)
        return 0;
    std::memcpy(buf, content.data() + at, end - at);
    return static_cast<int>(end - at);
}

int write_file(const char * /*path*/, const char *buf, std::size_t size, off_t offset,
               fuse_file_info * /*fi*/)
{
    if (unreadable_twin) {
        auto at = static_cast<std::size_t>(offset);
        content.resize(std::max(content.size(), at + size));
        std::memcpy(content.data() + at, buf, size);
        return static_cast<int>(size);
    }
    output_size = std::max(output_size, static_cast<std::size_t>(offset) + size);
    return static_cast<int>(size);
}

int truncate_file(const char * /*path*/, off_t size, fuse_file_info * /*fi*/)
{
    if (unreadable_twin) {
        content.resize(static_cast<std::size_t>(size));
        return 0;
    }
    output_size = static_cast<std::size_t>(size);
    return 0;
}

// Called at each close of a file of ours.
int flush_file(const char *path, fuse_file_info * /*fi*/)
{
    return close_fails && std::strcmp(path, "/x.str.raw") == 0 ? -EDQUOT : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 8 && std::strcmp(argv[6], "--link-to") == 0)
        output = argv[7];
    else if (argc == 7 && std::strcmp(argv[6], "--close-fails") == 0)
        close_fails = true;
    else if (argc == 7 && std::strcmp(argv[6], "--unreadable-twin") == 0)
        unreadable_twin = true;
    else
        return 2;
    content = random_bytes(std::strtoull(argv[2], nullptr, 10),
                           static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
    at_byte = std::strtoull(argv[3], nullptr, 10);
    mode = argv[4];

    fuse_operations ops = {};
    ops.getattr = get_attributes;
    ops.readlink = read_link;
    ops.open = open_file;
    ops.read = read_file;
    ops.write = write_file;
    ops.truncate = truncate_file;
    ops.flush = flush_file;
    char *fuse_argv[] = {argv[0], const_cast<char *>("-f"), const_cast<char *>("-s"), argv[1],
                         nullptr};
    return fuse_main(4, fuse_argv, &ops, nullptr);
}
