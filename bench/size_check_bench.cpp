// What the output's size check before each write costs, in each folder
// named on the command line (after Google Benchmark's own flags): the
// check itself (output_written_only_by_run, which asks the file system's
// kind and then the size), the calls it is made of, fstatfs, fstat and
// statx with AT_STATX_FORCE_SYNC, beside one 256 KiB write appended to a
// file, and a whole conversion of 64 MiB with the check and without it.
//
//   size_check_bench [--benchmark_...] /dev/shm /var/tmp view-of-a-folder
//
// bench/guard_cost.sh runs it on tmpfs, ext4 and a bindfs view.
#include "block_deinterleaver.h"
#include "platform.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr std::size_t batch = 256 * 1024;
constexpr long long converted_bytes = 64LL << 20;
// Appended writes start again at the beginning past this size, so that the
// file stays small; the truncation is outside the timing.
constexpr long long appended_bytes = 64LL << 20;

// The folder's file system, as the benchmark's name shows it.
std::string kind_of(const std::string &dir)
{
    struct statfs where = {};
    if (statfs(dir.c_str(), &where) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(where.f_type)) {
    case 0xEF53UL:
        return "ext4";
    case 0x01021994UL:
        return "tmpfs";
    case 0x65735546UL:
        return "fuse";
    case 0x58465342UL:
        return "xfs";
    case 0x9123683EUL:
        return "btrfs";
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(where.f_type));
        return hex;
    }
    }
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "size_check_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// One folder's files: an output written a batch at a time, and a stream
// file with its conversion's output for the whole runs.
struct folder {
    std::string dir;
    std::string out_path;
    std::string in_path;
    std::string raw_path;
    int out = -1;
    std::FILE *out_stream = nullptr; // the same file, as the check takes it
};

std::vector<folder> folders;
alignas(4096) unsigned char bytes[batch];

void open_folder(folder *f)
{
    f->out_path = f->dir + "/size_check_bench.out";
    f->in_path = f->dir + "/size_check_bench.str";
    f->raw_path = f->in_path + ".raw";
    f->out = open(f->out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (f->out < 0)
        fail(f->out_path);
    if (pwrite(f->out, bytes, batch, 0) != static_cast<ssize_t>(batch))
        fail(f->out_path);
    f->out_stream = fdopen(dup(f->out), "r+b");
    if (f->out_stream == nullptr)
        fail(f->out_path);
    std::FILE *in = std::fopen(f->in_path.c_str(), "wb");
    if (in == nullptr)
        fail(f->in_path);
    for (long long at = 0; at < converted_bytes; at += batch)
        if (std::fwrite(bytes, 1, batch, in) != batch)
            fail(f->in_path);
    if (std::fclose(in) != 0)
        fail(f->in_path);
}

void bm_fstatfs(benchmark::State &state, const folder *f)
{
    struct statfs where = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(fstatfs(f->out, &where));
}

void bm_fstat(benchmark::State &state, const folder *f)
{
    struct stat st = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(fstat(f->out, &st));
}

void bm_statx_force_sync(benchmark::State &state, const folder *f)
{
    struct statx sx = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(statx(f->out, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                                       STATX_TYPE | STATX_INO | STATX_SIZE, &sx));
}

void bm_check(benchmark::State &state, const folder *f)
{
    for (auto _ : state)
        if (!output_written_only_by_run(f->out_stream, 1ULL << 40))
            state.SkipWithError("the check failed");
}

void bm_write(benchmark::State &state, const folder *f)
{
    long long at = 0;
    if (ftruncate(f->out, 0) != 0)
        fail(f->out_path);
    for (auto _ : state) {
        if (at >= appended_bytes) {
            state.PauseTiming();
            if (ftruncate(f->out, 0) != 0)
                fail(f->out_path);
            at = 0;
            state.ResumeTiming();
        }
        if (pwrite(f->out, bytes, batch, at) != static_cast<ssize_t>(batch))
            state.SkipWithError("the write failed");
        at += batch;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batch));
}

// The conversion as the program runs it over an emptied output, its output
// unbuffered, with the check (range 1) or without it (0).
void bm_convert(benchmark::State &state, const folder *f)
{
    write_check check = state.range(0) != 0 ? output_written_only_by_run : nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        std::FILE *in = std::fopen(f->in_path.c_str(), "rb");
        std::FILE *out = std::fopen(f->raw_path.c_str(), "wb");
        if (in == nullptr || out == nullptr)
            fail(f->raw_path);
        std::setvbuf(out, nullptr, _IONBF, 0);
        state.ResumeTiming();
        if (convert_stream(in, out, check) != convert_ok)
            state.SkipWithError("the conversion failed");
        state.PauseTiming();
        std::fclose(in);
        std::fclose(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * converted_bytes);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
        folders.push_back({argv[i], "", "", "", -1, nullptr});
    if (folders.empty()) {
        std::fprintf(stderr, "usage: size_check_bench [benchmark flags] folder...\n");
        return 2;
    }
    std::memset(bytes, 0x5a, sizeof bytes);
    for (folder &f : folders) {
        open_folder(&f);
        std::string kind = kind_of(f.dir);
        // Wall time: through a view, most of a call's time is spent in the
        // FUSE server, not in this process.
        benchmark::RegisterBenchmark(("fstatfs/" + kind).c_str(), bm_fstatfs, &f)->UseRealTime();
        benchmark::RegisterBenchmark(("fstat/" + kind).c_str(), bm_fstat, &f)->UseRealTime();
        benchmark::RegisterBenchmark(("statx_force_sync/" + kind).c_str(), bm_statx_force_sync, &f)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("size_check/" + kind).c_str(), bm_check, &f)->UseRealTime();
        benchmark::RegisterBenchmark(("write_256KiB/" + kind).c_str(), bm_write, &f)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("convert_64MiB/" + kind).c_str(), bm_convert, &f)
            ->ArgName("check")
            ->Arg(0)
            ->Arg(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    for (folder &f : folders) {
        std::fclose(f.out_stream);
        close(f.out);
        unlink(f.out_path.c_str());
        unlink(f.in_path.c_str());
        unlink(f.raw_path.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
