// The block rearrangement alone, in bytes per second, beside a memcpy of
// the same bytes: how close the de-interleave comes to moving memory.
// Buffers are page-aligned, as the program's are: the loop's speed depends
// on how input and output lie against each other, and the heap's placement
// of two vectors varies from run to run.
#include "block_deinterleaver.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

static void copy_blocks(const unsigned char *in, unsigned char *out, std::size_t blocks)
{
    std::memcpy(out, in, blocks * block_size);
}

template <void (*move)(const unsigned char *, unsigned char *, std::size_t)>
static void bm_move(benchmark::State &state)
{
    auto blocks = static_cast<std::size_t>(state.range(0));
    std::size_t size = blocks * block_size;
    auto *in = static_cast<unsigned char *>(std::aligned_alloc(4096, size));
    auto *out = static_cast<unsigned char *>(std::aligned_alloc(4096, size));
    std::memset(in, 0x5a, size);
    for (auto _ : state) {
        move(in, out, blocks);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    std::free(in);
    std::free(out);
}

// One block, and one batch as the converter moves it.
BENCHMARK_TEMPLATE(bm_move, deinterleave_blocks)->Arg(1)->Arg(batch_blocks);
BENCHMARK_TEMPLATE(bm_move, copy_blocks)->Arg(1)->Arg(batch_blocks);
