#include "block_deinterleaver.h"

#include <cstring>

void deinterleave_blocks(const unsigned char *__restrict in, unsigned char *__restrict out,
                         std::size_t blocks)
{
    for (std::size_t b = 0; b < blocks; ++b, in += block_size, out += block_size) {
        const unsigned char *first = in;
        const unsigned char *second = in + half_block_size;
        // Two-byte copies keep each sample's bytes in stored order on any
        // host; the compiler turns this loop into vector unpacks.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#endif
        for (std::size_t i = 0; i < half_block_size / sample_size; ++i) {
            std::memcpy(out + frame_size * i, first + sample_size * i, sample_size);
            std::memcpy(out + frame_size * i + sample_size, second + sample_size * i, sample_size);
        }
    }
}

convert_status convert_stream(std::FILE *input, std::FILE *output, write_check may_write)
{
    // Half a megabyte in all: too much for a stack frame, so it is kept in
    // static storage. The program runs one conversion at a time. Page
    // alignment keeps the vector loads and stores aligned alike, whatever
    // the compiler and the processor make of an offset between them
    // (bench/README.md has the figures).
    alignas(4096) static unsigned char in[batch_size];
    alignas(4096) static unsigned char out[batch_size];

    unsigned long long written = 0;
    for (;;) {
        // fread comes back short only at the end of the input or on an
        // error, so a short batch is the last one.
        std::size_t got = std::fread(in, 1, batch_size, input);
        std::size_t blocks = got / block_size;
        deinterleave_blocks(in, out, blocks);
        if (blocks > 0 && may_write != nullptr && !may_write(output, written))
            return convert_output_shared;
        if (blocks > 0 && std::fwrite(out, block_size, blocks, output) != blocks)
            return convert_write_error;
        written += blocks * block_size;
        if (got < batch_size)
            break;
    }
    // Blocks still in the output stream's buffer are written only once the
    // flush succeeds; until then neither success nor the reading error,
    // which promises every block before the failure, is true.
    if (std::fflush(output) != 0)
        return convert_write_error;
    // Asked once more at the end: an input that read as empty, or ended
    // where a batch did, has had no write to ask before.
    if (may_write != nullptr && !may_write(output, written))
        return convert_output_shared;
    return std::ferror(input) ? convert_read_error : convert_ok;
}
