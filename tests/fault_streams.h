// stdio streams over memory that misbehave on purpose: an input that hands
// out its bytes in small pieces and can fail after a given count, and an
// output that takes only part of a write and can fail after a given count.
// Built on glibc's fopencookie, so the code under test sees a real FILE.
//
// glibc marks a cookie stream as failed as soon as its write function takes
// fewer bytes than it was offered, so a short write here ends the output as
// a failed write does, after the bytes it took.
#pragma once

#include "block_deinterleaver.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

inline constexpr std::size_t never_fail = static_cast<std::size_t>(-1);

struct piece_reader {
    const unsigned char *data;
    std::size_t size;
    std::size_t position = 0;
    std::size_t piece = 1024;         // at most this many bytes a read (0: no limit)
    std::size_t fail_at = never_fail; // reads fail with EIO once this many bytes were given
};

struct fault_writer {
    std::vector<unsigned char> written;
    std::size_t piece = 0;            // at most this many bytes taken a write (0: no limit)
    std::size_t fail_at = never_fail; // writes fail with ENOSPC once this many bytes were taken
};

inline ssize_t piece_reader_read(void *cookie, char *buf, std::size_t size)
{
    auto *r = static_cast<piece_reader *>(cookie);
    if (r->position >= r->fail_at) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, r->size - r->position);
    if (r->piece != 0)
        n = std::min(n, r->piece);
    if (r->fail_at != never_fail)
        n = std::min(n, r->fail_at - r->position);
    if (n > 0)
        std::memcpy(buf, r->data + r->position, n);
    r->position += n;
    return static_cast<ssize_t>(n);
}

inline ssize_t fault_writer_write(void *cookie, const char *buf, std::size_t size)
{
    auto *w = static_cast<fault_writer *>(cookie);
    // A cookie's write reports failure by taking nothing: glibc subtracts
    // what it returns from what is left to write, so a negative count would
    // send fwrite reading past the caller's buffer.
    if (w->written.size() >= w->fail_at) {
        errno = ENOSPC;
        return 0;
    }
    std::size_t n = size;
    if (w->piece != 0)
        n = std::min(n, w->piece);
    if (w->fail_at != never_fail)
        n = std::min(n, w->fail_at - w->written.size());
    w->written.insert(w->written.end(), buf, buf + n);
    return static_cast<ssize_t>(n);
}

inline std::FILE *open_piece_reader(piece_reader *r)
{
    cookie_io_functions_t io = {};
    io.read = piece_reader_read;
    return fopencookie(r, "rb", io);
}

inline std::FILE *open_fault_writer(fault_writer *w)
{
    cookie_io_functions_t io = {};
    io.write = fault_writer_write;
    return fopencookie(w, "wb", io);
}

// Runs convert_stream from `r` to `w` and closes both streams. The output
// is unbuffered, as the program writes it, or buffered, as any caller may
// hand it over: blocks can then wait in the buffer for the final flush.
inline convert_status convert_between(piece_reader *r, fault_writer *w, bool unbuffered)
{
    std::FILE *in = open_piece_reader(r);
    std::FILE *out = open_fault_writer(w);
    if (in == nullptr || out == nullptr ||
        (unbuffered && std::setvbuf(out, nullptr, _IONBF, 0) != 0))
        std::abort();
    convert_status status = convert_stream(in, out);
    std::fclose(in);
    std::fclose(out);
    return status;
}
