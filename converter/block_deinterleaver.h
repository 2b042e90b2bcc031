// The two layouts this tool converts between, and the conversion itself.
//
// Stream file (input): a plain sequence of 1024-byte blocks, no header.
// Each block holds 256 two-byte samples of the first channel (A) followed
// by 256 samples of the second channel (B):
//
//     offset    0          512        1024
//               | A0 A1 .. A255 | B0 B1 .. B255 |
//
// Raw file (output): the same blocks, in the same order, each rewritten as
// 256 four-byte frames with the channels alternating:
//
//     offset    0       4       8            1020    1024
//               | A0 B0 | A1 B1 | ... | A255 B255 |
//
// Input byte j of a block lands at output byte
//     4 * (j / 2) + j % 2             for j <  512
//     4 * ((j - 512) / 2) + 2 + j % 2 for j >= 512.
// Sample bytes are copied in stored order; values are never interpreted.
// Bytes after the last complete input block (0 to 1023 of them) do not form
// a block and produce no output: n input bytes give 1024 * (n / 1024) bytes.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr std::size_t sample_size = 2;
inline constexpr std::size_t half_block_size = 512;
inline constexpr std::size_t block_size = 2 * half_block_size;
inline constexpr std::size_t frame_size = 2 * sample_size;

// Bytes of output that `input_bytes` bytes of input give: the complete
// blocks only.
inline constexpr unsigned long long converted_size(unsigned long long input_bytes)
{
    return input_bytes / block_size * block_size;
}

// Whole blocks moved per read and per write (256 KiB). Large enough that the
// cost of a stdio call vanishes, small enough that the input and output
// batches stay in the processor's cache while they are rearranged
// (bench/README.md has the sizes tried).
inline constexpr std::size_t batch_blocks = 256;
inline constexpr std::size_t batch_size = batch_blocks * block_size;

enum convert_status {
    convert_ok,            // the input reached its end; every complete block written
    convert_read_error,    // the input failed; every complete block before it written
    convert_write_error,   // a write or the final flush failed; the output is cut short
    convert_output_shared, // the output showed bytes the conversion did not write:
                           // it stopped before writing into them
};

// Asked before each write, and once more after the final flush, with the
// bytes the conversion has written to `output` so far: whether it may go
// on writing, or end with success.
using write_check = bool (*)(std::FILE *output, unsigned long long written);

// Rearranges `blocks` whole stream-file blocks at `in` into raw-file blocks
// at `out`. The two areas must not overlap.
void deinterleave_blocks(const unsigned char *in, unsigned char *out, std::size_t blocks);

// Converts the stream file `input`, from its current position to its end,
// into raw-file blocks written to `output`, flushes `output`, and returns
// what is true of it. `may_write`, when given, is asked before each write
// and after the flush; a false answer ends the conversion there with
// convert_output_shared. A failed write or flush outranks a failed read:
// the reading error is returned only when every complete block before the
// failure has left the stream. Borrows both streams: it neither opens nor
// closes them, and a failed close remains the caller's to report.
convert_status convert_stream(std::FILE *input, std::FILE *output, write_check may_write = nullptr);
