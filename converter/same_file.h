// The part of the same-file guard that no system decides: whether an output
// that is a regular file, with an identity other than the input's, may
// still be the input seen through another view. A view may show a device
// and an inode number of its own, and any times: rounded, cut, passed
// through floating point, or moving while a recorder writes the file. What
// it shows of the file's bytes is what emptying the file would lose, so
// the bytes decide: two files that differ anywhere in the length they
// share are two files. The platform files ask the system for the
// identities and read the bytes; the manual says what the guard can and
// cannot see.
#pragma once

#include <cstddef>

// What the guard decides about the output.
enum output_verdict {
    output_is_another_file,  // it may be emptied and the conversion written
    output_holds_conversion, // it already holds exactly the input's conversion:
                             // nothing is written, and the run succeeds
    output_may_be_input,     // it may be the input itself: the run is refused
};

// Reads up to `n` bytes of `file` at `offset` into `buffer`: a system's own
// call. Returns how many it read, fewer than `n` only at the file's end, or
// -1 when the file cannot be read.
using read_at_function = long long (*)(void *file, unsigned char *buffer, std::size_t n,
                                       long long offset);

// A file's size, and the time it was last written, in whole seconds and
// the nanoseconds past them: what decides where the output's bytes cannot
// be read back.
struct view_facts {
    long long size;
    long long seconds;
    long nanoseconds;
};

// The verdict on two regular files whose identities differ. Their bytes,
// read through `read_at`, are compared from the start over the length they
// share, the output's first and the input's second at each step, so that a
// file being appended to shows the input no shorter than the output:
// - none shared (either is empty), or a difference: two files;
// - no difference: possibly one file, unless the output already is exactly
//   the conversion of the input (a silent recording converted again).
// Where they cannot be read (a reader is nullptr, or a read fails), the
// facts decide: an input that is not empty, with the same size and the same
// time of writing at the coarser unit of the two, may be one file.
output_verdict compare_regular_files(read_at_function read_at, void *input, void *output,
                                     const view_facts &input_facts, const view_facts &output_facts);
