// The block rearrangement alone, in bytes per second, beside a memcpy of
// the same bytes: how close the de-interleave comes to moving memory.
// Buffers are page-aligned, as the program's are, rather than placed by the
// heap, whose placement of two vectors varies from run to run; one case
// puts the output 16 bytes off its page, to show what alignment is worth.
#include "block_deinterleaver.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

static void copy_blocks(const unsigned char *in, unsigned char *out, std::size_t blocks)
{
    std::memcpy(out, in, blocks * block_size);
}

// Arguments: the blocks moved, and how many bytes past a page boundary the
// output starts.
template <void (*move)(const unsigned char *, unsigned char *, std::size_t)>
static void bm_move(benchmark::State &state)
{
    auto blocks = static_cast<std::size_t>(state.range(0));
    auto offset = static_cast<std::size_t>(state.range(1));
    std::size_t size = blocks * block_size;
    auto *in = static_cast<unsigned char *>(std::aligned_alloc(4096, size));
    auto *page = static_cast<unsigned char *>(std::aligned_alloc(4096, size + 4096));
    unsigned char *out = page + offset;
    std::memset(in, 0x5a, size);
    for (auto _ : state) {
        move(in, out, blocks);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    std::free(in);
    std::free(page);
}

// One block, and one batch as the converter moves it; and the batch with
// the output 16 bytes off its page, as a buffer of the heap may lie.
BENCHMARK_TEMPLATE(bm_move, deinterleave_blocks)
    ->Args({1, 0})
    ->Args({batch_blocks, 0})
    ->Args({batch_blocks, 16});
BENCHMARK_TEMPLATE(bm_move, copy_blocks)->Args({1, 0})->Args({batch_blocks, 0});
