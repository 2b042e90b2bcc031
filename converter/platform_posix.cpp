// What the command needs of a POSIX system: Linux, and untested, macOS and
// the BSDs. Linux-only calls stand behind __linux__.
#include "platform.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

void use_utf8_arguments(int * /*argc*/, char *** /*argv*/)
{
    // The arguments arrive as the bytes the caller gave.
}

void ignore_write_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::FILE *open_input(const char *path)
{
    std::FILE *stream = std::fopen(path, "rb");
    struct stat st = {};
    if (stream != nullptr && (fstat(fileno(stream), &st) != 0 || S_ISDIR(st.st_mode))) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

std::FILE *open_output_keeping_content(const char *path)
{
    // What fopen(path, "wb") does, less the O_TRUNC. The mode is the one
    // fopen creates files with; the umask applies.
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr)
        close(fd);
    return stream;
}

bool are_distinct_files(std::FILE *a, std::FILE *b)
{
    struct stat sa = {};
    struct stat sb = {};
    if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0)
        return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return false;
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT))
        return true;
    // One device behind two device nodes.
    if (S_ISBLK(sa.st_mode) || S_ISCHR(sa.st_mode))
        return sa.st_rdev != sb.st_rdev;
#if defined(__APPLE__)
    const timespec &ma = sa.st_mtimespec;
    const timespec &mb = sb.st_mtimespec;
    const timespec &ca = sa.st_ctimespec;
    const timespec &cb = sb.st_ctimespec;
#else
    const timespec &ma = sa.st_mtim;
    const timespec &mb = sb.st_mtim;
    const timespec &ca = sa.st_ctim;
    const timespec &cb = sb.st_ctim;
#endif
    // One file seen through another mount (overlayfs, a FUSE passthrough,
    // NFS or SMB of a local folder) shows that mount's device number but
    // keeps its inode number, size, and modification and change times. No
    // user can set a change time, so two files that agree on all four, to
    // the nanosecond, are taken for one.
    return !(S_ISREG(sa.st_mode) && sa.st_ino == sb.st_ino && sa.st_size == sb.st_size &&
             ma.tv_sec == mb.tv_sec && ma.tv_nsec == mb.tv_nsec && ca.tv_sec == cb.tv_sec &&
             ca.tv_nsec == cb.tv_nsec);
}

bool empty_output(std::FILE *output)
{
    // A file that is already empty, such as one just created, is left
    // alone: on ext4 a truncation to zero makes the final close start
    // writing the whole new content back at once, doubling the run's time.
    struct stat st = {};
    if (fstat(fileno(output), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fileno(output), 0) == 0;
}

bool regular_file_size(std::FILE *stream, unsigned long long *size)
{
    struct stat st = {};
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    *size = static_cast<unsigned long long>(st.st_size);
    return true;
}

void reserve_output_space(std::FILE *output, unsigned long long bytes)
{
#if defined(__linux__)
    // Allocating the whole output in one call spares a disk file system
    // such as ext4 much of its per-write allocation work (bench/README.md
    // has the figures). FALLOC_FL_KEEP_SIZE leaves the size alone. tmpfs
    // hands out memory as it is written and measured no faster for it, so
    // there a killed run is not left holding the room.
    // posix_fallocate is no substitute: where the file system cannot
    // reserve, glibc emulates it by writing every block.
    struct stat st = {};
    struct statfs where = {};
    if (bytes > 0 && fstat(fileno(output), &st) == 0 && S_ISREG(st.st_mode) &&
        fstatfs(fileno(output), &where) == 0 && where.f_type != TMPFS_MAGIC)
        fallocate(fileno(output), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#else
    (void)output;
    (void)bytes;
#endif
}

void release_unused_space(std::FILE *output)
{
#if defined(__linux__)
    // Cutting a file to its own size frees whatever lies past its end.
    struct stat st = {};
    if (fstat(fileno(output), &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks * 512 > st.st_size &&
        ftruncate(fileno(output), st.st_size) != 0) {
        // Nothing to report: the room stays with the file until it is
        // written again or deleted, and the output's content is whole.
    }
#else
    (void)output;
#endif
}
