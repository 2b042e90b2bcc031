#include "same_file.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr long long unit_bytes = static_cast<long long>(compare_unit);

// The buffers of one comparison: a step of each file, the output's step
// read again, and the input's step converted.
struct buffers {
    unsigned char *in;
    unsigned char *out;
    unsigned char *again;
    unsigned char *converted;
};

// The second look, where a step of the two files differs: the output's
// step read again, now that the input's was read. A writer rewriting one
// file in place, or a recorder filling an empty one, shows the output's
// bytes moving; only an output that reads the same both times is another
// file.
output_verdict second_look(read_at_function read_at, void *output, const buffers &b, long long at,
                           long long got_out)
{
    long long again = read_at(output, b.again, compare_unit, at);
    if (again != got_out || std::memcmp(b.again, b.out, static_cast<std::size_t>(again)) != 0)
        return output_may_be_input;
    return output_is_another_file;
}

// Whether the output's step holds exactly the conversion of the input's
// complete blocks in its step.
bool holds_converted_step(const buffers &b, long long got_in, long long got_out)
{
    std::size_t blocks = static_cast<std::size_t>(got_in) / block_size;
    deinterleave_blocks(b.in, b.converted, blocks);
    return static_cast<std::size_t>(got_out) == blocks * block_size &&
           std::memcmp(b.converted, b.out, blocks * block_size) == 0;
}

output_verdict by_bytes(read_at_function read_at, void *input, void *output, const buffers &b,
                        long long *output_seen)
{
    bool holds_conversion = true;
    for (long long at = 0;; at += unit_bytes) {
        // The output first: one file being appended to then shows no more
        // bytes through it than through the input.
        long long got_out = read_at(output, b.out, compare_unit, at);
        if (got_out < 0)
            return output_may_be_input;
        if (at + got_out > *output_seen)
            *output_seen = at + got_out;
        long long got_in = read_at(input, b.in, compare_unit, at);
        if (got_in < 0)
            return input_read_failed;
        if (at == 0 && got_out == 0)
            return output_is_another_file; // an empty output loses nothing
        auto shared = static_cast<std::size_t>(got_in < got_out ? got_in : got_out);
        if ((at == 0 && got_in == 0) || std::memcmp(b.in, b.out, shared) != 0)
            return second_look(read_at, output, b, at, got_out);
        holds_conversion = holds_conversion && holds_converted_step(b, got_in, got_out);
        if (got_out < unit_bytes || got_in < unit_bytes)
            return holds_conversion ? output_holds_conversion : output_may_be_input;
    }
}

} // namespace

output_verdict compare_regular_files(read_at_function read_at, void *input, void *output,
                                     long long input_size, long long output_size,
                                     long long *output_seen)
{
    *output_seen = output_size;
    auto *bytes = static_cast<unsigned char *>(std::malloc(4 * compare_unit));
    if (bytes == nullptr)
        return output_may_be_input;
    output_verdict verdict = output_may_be_input;
    if (output != nullptr) {
        verdict = by_bytes(
            read_at, input, output,
            {bytes, bytes + compare_unit, bytes + 2 * compare_unit, bytes + 3 * compare_unit},
            output_seen);
    } else if (read_at(input, bytes, compare_unit, 0) < 0) {
        verdict = input_read_failed;
    } else {
        // Nothing of the output to read: an input of its size may be it.
        verdict = input_size == output_size && output_size != 0 ? output_may_be_input
                                                                : output_is_another_file;
    }
    std::free(bytes);
    return verdict;
}
