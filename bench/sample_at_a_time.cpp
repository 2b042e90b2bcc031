// The format read literally: one two-byte sample per read, placed in its
// slot of a one-block buffer, one write per whole block. Writes path.raw
// from path like str_to_raw, for timing beside it.
#include "block_deinterleaver.h"
#include "open_beside.h"

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    std::FILE *in = nullptr;
    std::FILE *out = nullptr;
    if (!open_beside(argv[1], &in, &out))
        return 1;
    unsigned char block[block_size] = {};
    std::size_t position = 0;
    for (;;) {
        if (position == block_size) {
            if (std::fwrite(block, 1, block_size, out) != block_size)
                return 1;
            std::memset(block, 0, block_size);
            position = 0;
        }
        std::size_t slot =
            position < half_block_size
                ? frame_size * (position / sample_size)
                : frame_size * ((position - half_block_size) / sample_size) + sample_size;
        if (std::fread(block + slot, 1, sample_size, in) != sample_size)
            break;
        position += sample_size;
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
