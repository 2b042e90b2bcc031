// The block rearrangement alone, in bytes per second, beside a memcpy of
// the same bytes: how close the de-interleave comes to moving memory.
#include "block_deinterleaver.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void bm_deinterleave(benchmark::State &state)
{
    auto blocks = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> in(blocks * block_size, 0x5a);
    std::vector<unsigned char> out(blocks * block_size);
    for (auto _ : state) {
        deinterleave_blocks(in.data(), out.data(), blocks);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

static void bm_memcpy(benchmark::State &state)
{
    auto blocks = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> in(blocks * block_size, 0x5a);
    std::vector<unsigned char> out(blocks * block_size);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// One block, and one batch as the converter moves it.
BENCHMARK(bm_deinterleave)->Arg(1)->Arg(batch_blocks);
BENCHMARK(bm_memcpy)->Arg(1)->Arg(batch_blocks);
