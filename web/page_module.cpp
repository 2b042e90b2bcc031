// What the page's WebAssembly module offers its script: the format's
// constants, the size rule and the block rearrangement, all taken from the
// converter's own header and source, and one pair of batch buffers in the
// module's memory for the script to fill and drain.
#include "block_deinterleaver.h"

// Whole blocks per batch on the page (8 MiB). In a browser each read of a
// file slice and each write costs far more than a system call does, so the
// page moves far larger batches than the command; bench/README.md gives the
// measurements of smaller ones.
static constexpr std::size_t page_batch_blocks = 8192;

alignas(4096) static unsigned char batch_in[page_batch_blocks * block_size];
alignas(4096) static unsigned char batch_out[page_batch_blocks * block_size];

extern "C" {

std::size_t page_block_size()
{
    return block_size;
}

std::size_t page_batch_size()
{
    return sizeof batch_in;
}

unsigned char *page_batch_input()
{
    return batch_in;
}

unsigned char *page_batch_output()
{
    return batch_out;
}

// The output's size for an input of `input_bytes` bytes (a BigInt in the
// script, since files pass 4 GiB).
unsigned long long page_converted_size(unsigned long long input_bytes)
{
    return converted_size(input_bytes);
}

// Rearranges the first `blocks` blocks of the input batch into the output
// batch.
void page_convert_batch(std::size_t blocks)
{
    deinterleave_blocks(batch_in, batch_out, blocks);
}
}
