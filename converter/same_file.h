// The part of the same-file guard that no system decides: whether an output
// that is a regular file, with an identity other than the input's, may
// still be the input seen through another view. A view may show a device
// and an inode number of its own, and any times: rounded, cut, passed
// through floating point, or moving while a recorder writes the file. What
// it shows of the file's bytes is what emptying the file would lose, so
// the bytes decide, read through the descriptors the run holds: two files
// that differ anywhere in the length they share, and differ the same way
// on a second look, are two files. The platform files ask the system for
// the identities and read the bytes; the manual says what the guard can
// and cannot see.
#pragma once

#include "block_deinterleaver.h"

#include <cstddef>

// What the guard decides about the output.
enum output_verdict {
    output_is_another_file,  // it may be emptied and the conversion written
    output_holds_conversion, // it already holds exactly the input's conversion:
                             // nothing is written, and the run succeeds
    output_may_be_input,     // it may be the input itself: the run is refused
    input_read_failed,       // the input failed while compared: the output is
                             // left as it was, and the run reports the read
};

// The bytes are compared 64 blocks (64 KiB) at a time. An earlier output of
// a real recording differs from its input within the first block, so the
// common case costs one small read of each file and one more of the
// output; a whole file compared, a view of the input or a silent
// recording, still takes few calls. Whole blocks, so that a step of the
// input converts into the same step of the output.
inline constexpr std::size_t compare_unit = 64 * block_size;

// Reads up to `n` bytes of `file` at `offset` into `buffer`, as the file is
// now rather than as a cache last saw it: a system's own call. Returns how
// many it read, fewer than `n` only at the file's end, or -1 when the file
// cannot be read.
using read_at_function = long long (*)(void *file, unsigned char *buffer, std::size_t n,
                                       long long offset);

// The verdict on two regular files whose identities differ, whose sizes
// were `input_size` and `output_size` just before. Their bytes, read
// through `read_at`, are compared from the start over the length they
// share, the output's first and the input's second at each step, so that a
// file being appended to shows the input no shorter than the output:
// - the output empty, or the input empty under an output that is not: two
//   files;
// - a difference: the output's differing step is read again, after the
//   input. Two files only when it reads the same both times; if it moved,
//   something is writing it, and the run is refused;
// - no difference: possibly one file, unless the output already is exactly
//   the conversion of the input (a silent recording converted again);
// - a read of the output that fails: refused; of the input: input_read_failed.
// Where the output cannot be read at all (`output` is nullptr), its size
// decides: the input's own size, not zero, may be one file. The input's
// first step is read all the same, so that an input that cannot be read
// ends the run before anything is emptied.
// `*output_seen` is set to the most of the output the verdict has looked
// at: emptying it may lose no more than that.
output_verdict compare_regular_files(read_at_function read_at, void *input, void *output,
                                     long long input_size, long long output_size,
                                     long long *output_seen);
