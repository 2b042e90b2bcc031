// The same-file rule: whether an output that is a regular file, with an
// identity other than the input's, may still be the input seen through
// another view. A view may show a device and an inode number of its own,
// any times, and sizes its files do not have. What it shows of the file's
// bytes is what emptying the file would lose, so the bytes decide, read
// through the descriptors the run holds, the output's the one it writes
// with:
// - the output empty: two files, and nothing to lose;
// - a difference in the length the two share, or the input empty under an
//   output that is not: two files only on a second look, where the step of
//   each file reads again as it did the first time (the input may have
//   grown, as a recording does, keeping its bytes; one read as empty must
//   read as empty again). A file whose bytes moved between the looks is
//   being written, perhaps through both paths, and the run is refused;
// - no difference: possibly one file, and the run is refused, unless the
//   output already is exactly the conversion of the input (a silent
//   recording converted again): then nothing is written and the run
//   succeeds;
// - a read of the output that fails: refused; of the input: the run reports
//   the read and leaves the output as it was.
// An output that can only be written is another file only when it is
// empty. The platform files ask the system for the identities, read the
// bytes and empty the output; the manual says what the rule can and cannot
// see.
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
// common case costs one small read of each file and one more of each on
// the second look; a whole file compared, a view of the input or a silent
// recording, still takes few calls. Whole blocks, so that a step of the
// input converts into the same step of the output.
inline constexpr std::size_t compare_unit = 64 * block_size;

// Reads up to `n` bytes of `file` at `offset` into `buffer`, as the file is
// now rather than as a cache last saw it: a system's own call. Returns how
// many it read, fewer than `n` only at the file's end, or -1 when the file
// cannot be read.
using read_at_function = long long (*)(void *file, unsigned char *buffer, std::size_t n,
                                       long long offset);

// The verdict of the rule above on two regular files whose identities
// differ, both readable through `read_at`. They are read from the start, a
// step of the output before the same step of the input, so that one file
// being appended to shows the input no shorter than the output.
// `*output_read` is set to the end of the furthest range of the output that
// was read: 0 when the output read as empty, which then needs no emptying.
output_verdict compare_regular_files(read_at_function read_at, void *input, void *output,
                                     long long *output_read);
