// What the command needs of a POSIX system: Linux, and untested, macOS and
// the BSDs. Linux-only calls stand behind __linux__.
#include "platform.h"

#include "same_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace
{

// What the same-file guard compares of a file.
struct file_facts {
    mode_t type;
    dev_t device;
    ino_t inode;
    dev_t device_number; // of a device node
    off_t size;
    timespec modified;
};

// The facts of the open file `fd`, asked of the file system itself: a FUSE
// or network file system would otherwise answer from what it cached, which
// may be the file as it was before its last rewrite.
bool fresh_facts(int fd, file_facts *f)
{
#if defined(__linux__) && defined(AT_STATX_FORCE_SYNC)
    struct statx sx = {};
    const unsigned wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, wanted, &sx) == 0 &&
        (sx.stx_mask & wanted) == wanted) {
        f->type = sx.stx_mode & S_IFMT;
        f->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        f->inode = sx.stx_ino;
        f->device_number = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        f->size = static_cast<off_t>(sx.stx_size);
        f->modified.tv_sec = sx.stx_mtime.tv_sec;
        f->modified.tv_nsec = sx.stx_mtime.tv_nsec;
        return true;
    }
    // A kernel older than statx: what fstat knows will have to do.
#endif
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return false;
    f->type = st.st_mode & S_IFMT;
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->device_number = st.st_rdev;
    f->size = st.st_size;
#if defined(__APPLE__)
    f->modified = st.st_mtimespec;
#else
    f->modified = st.st_mtim;
#endif
    return true;
}

// A second descriptor that reads the file `fd` writes, opened through the
// descriptor itself, not its path, which may lead elsewhere by now. -1
// where the system offers no such way or the file cannot be read.
int reopen_for_reading(int fd)
{
#if defined(__linux__)
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
#else
    (void)fd;
    return -1;
#endif
}

// Reads up to `n` bytes of the descriptor `*file` at `offset`: fewer only
// at the file's end, -1 on a failure.
long long read_at(void *file, unsigned char *buffer, std::size_t n, long long offset)
{
    const int fd = *static_cast<int *>(file);
    long long done = 0;
    while (static_cast<std::size_t>(done) < n) {
        ssize_t got = pread(fd, buffer + done, n - static_cast<std::size_t>(done),
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

} // namespace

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

output_verdict judge_output(std::FILE *input, std::FILE *output)
{
    file_facts in = {};
    file_facts out = {};
    if (!fresh_facts(fileno(input), &in) || !fresh_facts(fileno(output), &out))
        return output_may_be_input;
    if (in.device == out.device && in.inode == out.inode)
        return output_may_be_input;
    if (in.type != out.type)
        return output_is_another_file;
    // One device behind two device nodes.
    if (in.type == S_IFBLK || in.type == S_IFCHR)
        return in.device_number != out.device_number ? output_is_another_file : output_may_be_input;
    if (in.type != S_IFREG)
        return output_is_another_file;
    int input_fd = fileno(input);
    int reader = reopen_for_reading(fileno(output));
    output_verdict verdict =
        compare_regular_files(read_at, &input_fd, reader < 0 ? nullptr : &reader,
                              {in.size, in.modified.tv_sec, in.modified.tv_nsec},
                              {out.size, out.modified.tv_sec, out.modified.tv_nsec});
    if (reader >= 0)
        close(reader);
    return verdict;
}

void lock_output(std::FILE *output)
{
    // Only a regular file is emptied and rewritten. Where the file system
    // keeps no locks (ENOLCK, say) the run goes on without one.
    struct stat st = {};
    if (fstat(fileno(output), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    while (flock(fileno(output), LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool empty_output(std::FILE *output)
{
    // A file that is already empty, such as one just created, is left
    // alone: on ext4 a truncation to zero makes the final close start
    // writing the whole new content back at once, which the run then waits
    // for (bench/README.md has the figures).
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
    // such as ext4 much of its per-write allocation work. FALLOC_FL_KEEP_SIZE
    // leaves the size alone. tmpfs hands out memory as it is written and was
    // no faster for the reservation, so there a killed run is not left
    // holding the room (bench/README.md has the figures for both).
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
