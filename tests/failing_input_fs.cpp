// A one-file filesystem whose input fails part-way, for the command tests:
// a real read error from the kernel, after real data.
//
//     failing_input_fs MOUNTPOINT SIZE FAIL_AT SEED OUTPUT
//
// serves MOUNTPOINT/x.str, SIZE bytes of random_bytes(SIZE, SEED); any read
// at or past byte FAIL_AT fails with EIO. MOUNTPOINT/x.str.raw is a symbolic
// link to OUTPUT, so the converter's output lands outside, on a filesystem
// the test controls. Runs in the foreground until unmounted or killed.
#define FUSE_USE_VERSION 31

#include "random_bytes.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<unsigned char> content;
std::size_t fail_at;
std::string output;

int get_attributes(const char *path, struct stat *st, fuse_file_info * /*fi*/)
{
    *st = {};
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, "/x.str") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(content.size());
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
    if (std::strcmp(path, "/x.str") != 0)
        return -ENOENT;
    // Reads go straight to this process, so a short answer reaches the
    // reader as it is instead of being taken for the end of the file.
    fi->direct_io = 1;
    return 0;
}

int read_file(const char * /*path*/, char *buf, std::size_t size, off_t offset,
              fuse_file_info * /*fi*/)
{
    auto at = static_cast<std::size_t>(offset);
    if (at >= fail_at && at < content.size())
        return -EIO;
    std::size_t end = std::min({at + size, fail_at, content.size()});
    if (at >= end)
        return 0;
    std::memcpy(buf, content.data() + at, end - at);
    return static_cast<int>(end - at);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6)
        return 2;
    content = random_bytes(std::strtoull(argv[2], nullptr, 10),
                           static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    fail_at = std::strtoull(argv[3], nullptr, 10);
    output = argv[5];

    fuse_operations ops = {};
    ops.getattr = get_attributes;
    ops.readlink = read_link;
    ops.open = open_file;
    ops.read = read_file;
    char *fuse_argv[] = {argv[0], const_cast<char *>("-f"), const_cast<char *>("-s"), argv[1],
                         nullptr};
    return fuse_main(4, fuse_argv, &ops, nullptr);
}
