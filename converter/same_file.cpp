#include "same_file.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr long long unit_bytes = static_cast<long long>(compare_unit);

// The buffers of one comparison: a step of each file, each step read
// again, and the input's step converted.
struct buffers {
    unsigned char *in;
    unsigned char *out;
    unsigned char *in_again;
    unsigned char *out_again;
    unsigned char *converted;
};

struct reader {
    read_at_function read_at;
    void *input;
    void *output;
    long long *output_read;
};

// Reads the output's step at `at` into `buffer`, keeping the end of what
// has been read of it.
long long read_output(const reader &r, unsigned char *buffer, long long at)
{
    long long got = r.read_at(r.output, buffer, compare_unit, at);
    if (got > 0 && at + got > *r.output_read)
        *r.output_read = at + got;
    return got;
}

// The second look, where the step at `at` differs: each file's step read
// again, the output's first, as on the first look. A writer rewriting one
// file in place, a recorder filling an empty one, or a copy being made over
// it shows one of them moving; only two files that each read the same both
// times are two files. The input may have grown meanwhile, as a recording
// does, keeping the bytes it had; but an input read as empty must read as
// empty again, since a copy that has emptied a file and filled it since
// shows it as grown from nothing.
output_verdict second_look(const reader &r, const buffers &b, long long at, long long got_in,
                           long long got_out)
{
    long long out_again = read_output(r, b.out_again, at);
    if (out_again < 0)
        return output_may_be_input;
    long long in_again = r.read_at(r.input, b.in_again, compare_unit, at);
    if (in_again < 0)
        return input_read_failed;
    bool output_still = out_again == got_out &&
                        std::memcmp(b.out, b.out_again, static_cast<std::size_t>(got_out)) == 0;
    bool input_still = (got_in == 0 ? in_again == 0 : in_again >= got_in) &&
                       std::memcmp(b.in, b.in_again, static_cast<std::size_t>(got_in)) == 0;
    return output_still && input_still ? output_is_another_file : output_may_be_input;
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

output_verdict by_bytes(const reader &r, const buffers &b)
{
    bool holds_conversion = true;
    for (long long at = 0;; at += unit_bytes) {
        // The output first: one file being appended to then shows no more
        // bytes through it than through the input.
        long long got_out = read_output(r, b.out, at);
        if (got_out < 0)
            return output_may_be_input;
        long long got_in = r.read_at(r.input, b.in, compare_unit, at);
        if (got_in < 0)
            return input_read_failed;
        if (at == 0 && got_out == 0)
            return output_is_another_file; // an empty output loses nothing
        auto shared = static_cast<std::size_t>(got_in < got_out ? got_in : got_out);
        if ((at == 0 && got_in == 0) || std::memcmp(b.in, b.out, shared) != 0)
            return second_look(r, b, at, got_in, got_out);
        holds_conversion = holds_conversion && holds_converted_step(b, got_in, got_out);
        if (got_out < unit_bytes || got_in < unit_bytes)
            return holds_conversion ? output_holds_conversion : output_may_be_input;
    }
}

} // namespace

output_verdict compare_regular_files(read_at_function read_at, void *input, void *output,
                                     long long *output_read)
{
    *output_read = 0;
    auto *bytes = static_cast<unsigned char *>(std::malloc(5 * compare_unit));
    if (bytes == nullptr)
        return output_may_be_input;
    output_verdict verdict = by_bytes({read_at, input, output, output_read},
                                      {bytes, bytes + compare_unit, bytes + 2 * compare_unit,
                                       bytes + 3 * compare_unit, bytes + 4 * compare_unit});
    std::free(bytes);
    return verdict;
}
