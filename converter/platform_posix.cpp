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
};

// The facts of the open file `fd`, asked of the file system itself: a FUSE
// or network file system would otherwise answer from what it cached, which
// may be the file as it was before its last rewrite.
bool fresh_facts(int fd, file_facts *f)
{
#if defined(__linux__) && defined(AT_STATX_FORCE_SYNC)
    struct statx sx = {};
    const unsigned wanted = STATX_TYPE | STATX_INO | STATX_SIZE;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, wanted, &sx) == 0 &&
        (sx.stx_mask & wanted) == wanted) {
        f->type = sx.stx_mode & S_IFMT;
        f->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        f->inode = sx.stx_ino;
        f->device_number = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        f->size = static_cast<off_t>(sx.stx_size);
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
    return true;
}

// Whether pages cached for the file `fd` may be older than the file: on a
// FUSE or network file system another machine or a program behind the view
// may rewrite it without the kernel here knowing, so what a cache holds is
// dropped before the file is looked at (read_at says when). A local file
// system's cache is the file, and
// dropping it would only make the disk read it again. Elsewhere than Linux
// the file system's kind is not asked, and every cache is dropped.
bool cache_may_be_stale(int fd)
{
#if defined(__linux__)
    struct statfs where = {};
    if (fstatfs(fd, &where) != 0)
        return true;
    switch (static_cast<unsigned long>(where.f_type)) {
    case 0x65735546UL: // FUSE
    case 0x6969UL:     // NFS
    case 0x517bUL:     // SMB
    case 0xff534d42UL: // CIFS
    case 0xfe534d42UL: // SMB2
    case 0x00c36400UL: // Ceph
    case 0x01021997UL: // 9P
    case 0x5346414fUL: // AFS
    case 0x6b414653UL: // kAFS
    case 0x73757245UL: // Coda
    case 0x564cUL:     // NCP
    case 0x13661366UL: // OrangeFS
    case 0x0bd00bd0UL: // Lustre
        return true;
    default:
        return false;
    }
#else
    (void)fd;
    return true;
#endif
}

// A file as the comparison reads it.
struct readable_file {
    int fd;
    bool stale_cache;    // cache_may_be_stale
    long long last_read; // the offset of the furthest read so far, -1 before the first
};

// Reads up to `n` bytes of the readable_file `*file` at `offset`: fewer only
// at the file's end, -1 on a failure. Where its cache may be stale, the
// file's size is asked afresh and its cached pages dropped before the first
// read, and again, for the range, before a range is read a second time: the
// kernel ends a read at the size it last heard of, so a file that a copy
// emptied a moment before and has filled since would read as empty through
// a view such as bindfs, look after look; and with kernel_cache the view
// would answer with the bytes a file held before it was rewritten behind
// it. Between those, the pages read ahead for the next step are the file as
// it was during this run, and dropping them would make every byte cross the
// view twice. Pages that a mapping holds cannot be dropped.
long long read_at(void *file, unsigned char *buffer, std::size_t n, long long offset)
{
    readable_file &f = *static_cast<readable_file *>(file);
    if (f.stale_cache && (f.last_read < 0 || offset <= f.last_read)) {
        file_facts now = {};
        if (!fresh_facts(f.fd, &now))
            return -1;
#if defined(POSIX_FADV_DONTNEED)
        if (f.last_read < 0)
            posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
        else
            posix_fadvise(f.fd, static_cast<off_t>(offset), static_cast<off_t>(n),
                          POSIX_FADV_DONTNEED);
#endif
    }
    long long done = 0;
    while (static_cast<std::size_t>(done) < n) {
        ssize_t got = pread(f.fd, buffer + done, n - static_cast<std::size_t>(done),
                            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    if (offset > f.last_read)
        f.last_read = offset;
    return done;
}

// Empties the regular file `fd`, and makes sure it is empty: a file system
// may take a truncation without doing it.
bool empty_file(int fd)
{
    file_facts now = {};
    return ftruncate(fd, 0) == 0 && fresh_facts(fd, &now) && now.size == 0;
}

// Takes a lock that only runs of this program take, waiting however long
// a run that writes the file now holds it; it is held until the file is
// closed. On Linux an open file description lock on the whole file, which
// flock(1) wrapping a run on the same file does not meet; elsewhere
// flock's. Where the file system keeps no locks (ENOLCK, say) the run goes
// on without one.
void lock_for_runs(int fd)
{
#if defined(F_OFD_SETLKW)
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &whole) != 0 && errno == EINTR) {
    }
#else
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
#endif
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
    // fopen creates files with; the umask applies. A regular file is opened
    // for reading too, so that the same-file guard reads back the file this
    // descriptor writes, whatever its path leads to by then; write-only
    // where reading is refused. A FIFO or a device is opened for writing
    // only, as any writer would: read-write, a FIFO would never lose its
    // reader.
    struct stat st = {};
    bool regular = stat(path, &st) != 0 || S_ISREG(st.st_mode);
    int fd = regular ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd); // replaced by a FIFO or a device since the look
        fd = -1;
    }
    if (fd < 0)
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr)
        close(fd);
    return stream;
}

output_verdict prepare_output(std::FILE *input, std::FILE *output)
{
    int input_fd = fileno(input);
    int output_fd = fileno(output);
    file_facts in = {};
    file_facts out = {};
    if (!fresh_facts(input_fd, &in) || !fresh_facts(output_fd, &out))
        return output_may_be_input;
    // The identities first, so that a link to the input is refused without
    // waiting for any lock on it.
    if (in.device == out.device && in.inode == out.inode)
        return output_may_be_input;
    // One device behind two device nodes.
    if (in.type == out.type && (in.type == S_IFBLK || in.type == S_IFCHR) &&
        in.device_number == out.device_number)
        return output_may_be_input;
    if (out.type != S_IFREG)
        return output_is_another_file;

    lock_for_runs(output_fd);
    // A FIFO or a device is not a regular file seen through a view.
    if (in.type != S_IFREG)
        return empty_file(output_fd) ? output_is_another_file : output_may_be_input;
    // The output is read through its own descriptor. Where that was opened
    // write-only there are no bytes to decide by, and only an empty output,
    // which loses nothing, is another file.
    int access = fcntl(output_fd, F_GETFL);
    if (access < 0 || (access & O_ACCMODE) != O_RDWR)
        return fresh_facts(output_fd, &out) && out.size == 0 ? output_is_another_file
                                                             : output_may_be_input;
    readable_file input_file = {input_fd, cache_may_be_stale(input_fd), -1};
    readable_file output_file = {output_fd, cache_may_be_stale(output_fd), -1};
    long long output_read = 0;
    output_verdict verdict =
        compare_regular_files(read_at, &input_file, &output_file, &output_read);
    // An output read as empty is left as it is: on ext4 a truncation to zero
    // makes the final close start writing the whole new content back at
    // once, which the run then waits for (bench/README.md has the figures).
    // One it read bytes of is emptied whatever size it now shows, as a view
    // may show sizes its files do not have.
    if (verdict == output_is_another_file && output_read > 0 && !empty_file(output_fd))
        return output_may_be_input;
    return verdict;
}

bool output_written_only_by_run(std::FILE *output, unsigned long long written)
{
    // Asked of the file system itself where a view's cached size may be
    // older than a write another program made behind it. Whether it may be
    // is asked once for each device, not before every write: on a FUSE file
    // system that question goes to the program behind it too.
    static dev_t known_device = 0;
    static bool known_stale = true;
    static bool known = false;
    int fd = fileno(output);
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    if (!known || st.st_dev != known_device) {
        known_stale = cache_may_be_stale(fd);
        known_device = st.st_dev;
        known = true;
    }
    file_facts now = {};
    if (known_stale && !fresh_facts(fd, &now))
        return false;
    off_t size = known_stale ? now.size : st.st_size;
    return size >= 0 && static_cast<unsigned long long>(size) <= written;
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
    // Cutting a file to its own size frees whatever lies past its end. Only
    // a file that holds exactly what this run wrote, and something: through
    // a view that shows sizes its files do not have, or where another
    // program is writing the file (the input itself, if a view hid that),
    // a size taken a moment before could cut bytes that are not the run's.
    struct stat st = {};
    off_t written = lseek(fileno(output), 0, SEEK_CUR);
    if (fstat(fileno(output), &st) == 0 && S_ISREG(st.st_mode) && written > 0 &&
        st.st_size == written && st.st_blocks * 512 > st.st_size &&
        ftruncate(fileno(output), written) != 0) {
        // Nothing to report: the room stays with the file until it is
        // written again or deleted, and the output's content is whole.
    }
#else
    (void)output;
#endif
}
