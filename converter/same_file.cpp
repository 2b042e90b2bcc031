#include "same_file.h"

#include "block_deinterleaver.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The bytes are compared 64 blocks (64 KiB) at a time. An earlier output of
// a real recording differs from its input within the first block, so the
// common case costs one small read of each file; a whole file compared, a
// view of the input or a silent recording, still takes few calls. Whole
// blocks, so that a step of the input converts into the same step of the
// output.
constexpr std::size_t compare_unit = 64 * block_size;

// The unit, in nanoseconds, that a time stamp's nanoseconds are given in,
// judged by the zeros they end in: whole seconds through sshfs, one
// nanosecond on ext4, 100 ns on Windows. It may be judged too coarse,
// never too fine.
long time_unit(long nanoseconds)
{
    long unit = 1;
    while (unit < 1000000000L && nanoseconds % (unit * 10) == 0)
        unit *= 10;
    return unit;
}

// The rule where the bytes cannot be read: the same size, not zero, and the
// same time of writing at the coarser unit of the two may be one file.
output_verdict by_facts(const view_facts &a, const view_facts &b)
{
    if (a.size != b.size || a.size == 0 || a.seconds != b.seconds)
        return output_is_another_file;
    long unit = time_unit(a.nanoseconds);
    long other = time_unit(b.nanoseconds);
    if (other > unit)
        unit = other;
    return a.nanoseconds / unit == b.nanoseconds / unit ? output_may_be_input
                                                        : output_is_another_file;
}

// Compares the two files' bytes; -1 when one of them cannot be read.
int by_bytes(read_at_function read_at, void *input, void *output, unsigned char *in,
             unsigned char *out, unsigned char *converted)
{
    bool holds_conversion = true;
    for (long long at = 0;; at += static_cast<long long>(compare_unit)) {
        // The output first: one file being appended to then shows no more
        // bytes through it than through the input.
        long long got_out = read_at(output, out, compare_unit, at);
        long long got_in = got_out < 0 ? -1 : read_at(input, in, compare_unit, at);
        if (got_in < 0)
            return -1;
        if (at == 0 && (got_out == 0 || got_in == 0))
            return output_is_another_file; // an empty file loses nothing
        auto shared = static_cast<std::size_t>(got_in < got_out ? got_in : got_out);
        if (std::memcmp(in, out, shared) != 0)
            return output_is_another_file;
        if (holds_conversion) {
            std::size_t blocks = static_cast<std::size_t>(got_in) / block_size;
            deinterleave_blocks(in, converted, blocks);
            holds_conversion = static_cast<std::size_t>(got_out) == blocks * block_size &&
                               std::memcmp(converted, out, blocks * block_size) == 0;
        }
        if (got_out < static_cast<long long>(compare_unit) ||
            got_in < static_cast<long long>(compare_unit))
            return holds_conversion ? output_holds_conversion : output_may_be_input;
    }
}

} // namespace

output_verdict compare_regular_files(read_at_function read_at, void *input, void *output,
                                     const view_facts &input_facts, const view_facts &output_facts)
{
    int verdict = -1;
    if (input != nullptr && output != nullptr) {
        auto *bytes = static_cast<unsigned char *>(std::malloc(3 * compare_unit));
        if (bytes != nullptr)
            verdict = by_bytes(read_at, input, output, bytes, bytes + compare_unit,
                               bytes + 2 * compare_unit);
        std::free(bytes);
    }
    return verdict < 0 ? by_facts(input_facts, output_facts) : static_cast<output_verdict>(verdict);
}
