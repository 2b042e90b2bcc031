// The same-file rule where it lives: compare_regular_files over files held
// in memory, read through a read_at of the test's own that can fail a
// read, or change a file between two reads as another program would. Runs
// on every target; the command tests meet the same rule through real views.
#include "block_deinterleaver.h"
#include "random_bytes.h"
#include "reference.h"
#include "same_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// The two files as the comparison meets them. Reads are counted over both
// files from 0, in the order the rule makes them (the output's step, the
// input's, and where they differ each one's again).
struct scene {
    bytes in;
    bytes out;
    bool one_file = false;                  // the output is the input, seen through a view
    int failing_read = -1;                  // this read fails
    void (*change)(scene *, int) = nullptr; // before each read, with its number, another
                                            // program may do this to the files
    int reads = 0;
};

struct side {
    scene *s;
    bool output;
};

long long read_at(void *file, unsigned char *buffer, std::size_t n, long long offset)
{
    auto *f = static_cast<side *>(file);
    scene &s = *f->s;
    int index = s.reads++;
    if (s.change != nullptr)
        s.change(&s, index);
    if (index == s.failing_read)
        return -1;
    const bytes &b = f->output && !s.one_file ? s.out : s.in;
    auto at = static_cast<std::size_t>(offset);
    std::size_t got = at >= b.size() ? 0 : std::min(n, b.size() - at);
    if (got > 0)
        std::memcpy(buffer, b.data() + at, got);
    return static_cast<long long>(got);
}

bytes zeros(std::size_t n)
{
    return bytes(n, 0);
}

bytes joined(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes flipped(bytes b, std::size_t at)
{
    b[at] ^= 1;
    return b;
}

const std::size_t unit = compare_unit;

struct rule_case {
    const char *name;
    scene (*make)();
    output_verdict expected;
    long long seen; // the end of what was read of the output
};

void PrintTo(const rule_case &c, std::ostream *os)
{
    *os << c.name;
}

const rule_case rule_cases[] = {
    // Nothing to lose, or nothing shared.
    {"output_empty",
     [] {
         return scene{random_bytes(3 * block_size, 1), {}};
     },
     output_is_another_file, 0},
    {"input_empty_over_an_earlier_output",
     [] {
         return scene{{}, random_bytes(2 * block_size, 2)};
     },
     output_is_another_file, 2 * block_size},
    {"both_empty", [] { return scene{}; }, output_is_another_file, 0},

    // A difference anywhere in the shared length: two files. The output,
    // longer than the step read, may be emptied whole.
    {"difference_at_the_first_byte",
     [] {
         auto in = random_bytes(4 * block_size, 3);
         return scene{in, joined(flipped(in, 0), random_bytes(2 * unit, 4))};
     },
     output_is_another_file, unit},
    {"difference_at_the_last_byte",
     [] {
         auto in = random_bytes(3 * unit + 100, 5);
         return scene{in, flipped(in, in.size() - 1)};
     },
     output_is_another_file, 3 * unit + 100},
    {"difference_at_a_steps_last_byte",
     [] {
         auto in = random_bytes(2 * unit, 6);
         return scene{in, flipped(in, unit - 1)};
     },
     output_is_another_file, unit},
    {"difference_at_the_next_steps_first_byte",
     [] {
         auto in = random_bytes(2 * unit, 7);
         return scene{in, flipped(in, unit)};
     },
     output_is_another_file, 2 * unit},
    {"conversion_of_a_sound",
     [] {
         auto in = random_bytes(5 * block_size, 8);
         return scene{in, reference_convert(in)};
     },
     output_is_another_file, 5 * block_size},

    // No difference: maybe one file.
    {"copy",
     [] {
         auto in = random_bytes(unit + 3, 9);
         return scene{in, in};
     },
     output_may_be_input, unit + 3},
    {"output_shorter",
     [] {
         auto in = random_bytes(2 * unit + 5, 10);
         return scene{in, bytes(in.begin(), in.begin() + unit + 7)};
     },
     output_may_be_input, unit + 7},
    {"output_longer",
     [] {
         auto out = random_bytes(2 * unit + 5, 11);
         return scene{bytes(out.begin(), out.begin() + unit + 7), out};
     },
     output_may_be_input, 2 * unit},
    // Silence at both ends holds its own conversion; the middle does not.
    {"silence_sound_silence_copied",
     [] {
         auto in = joined(joined(zeros(unit), random_bytes(unit, 12)), zeros(unit));
         return scene{in, in};
     },
     output_may_be_input, 3 * unit},
    // Silence converts to itself block by block, so every block of every
    // step counts: a last block of sound, in the first step or after whole
    // steps of silence, makes a copy of the input no conversion of it.
    {"silence_then_a_sound_block_in_one_step_copied",
     [] {
         auto in = joined(zeros(unit - block_size), random_bytes(block_size, 30));
         return scene{in, in};
     },
     output_may_be_input, unit},
    {"silence_steps_then_a_sound_last_block_copied",
     [] {
         auto in = joined(zeros(2 * unit), random_bytes(block_size, 31));
         return scene{in, in};
     },
     output_may_be_input, 2 * unit + block_size},
    {"silence_then_a_sound_block_converted",
     [] {
         auto in = joined(zeros(unit - block_size), random_bytes(block_size, 32));
         return scene{in, reference_convert(in)};
     },
     output_is_another_file, unit},

    // Silence converts to itself: the output already holds the conversion
    // only when it is exactly the complete blocks.
    {"silence_with_a_partial_block_holds_its_conversion",
     [] {
         return scene{zeros(5 * block_size + 300), zeros(5 * block_size)};
     },
     output_holds_conversion, 5 * block_size},
    {"silence_over_several_steps_holds_its_conversion",
     [] {
         return scene{zeros(2 * unit + block_size), zeros(2 * unit + block_size)};
     },
     output_holds_conversion, 2 * unit + block_size},
    {"silence_with_the_output_one_block_short",
     [] {
         return scene{zeros(5 * block_size), zeros(4 * block_size)};
     },
     output_may_be_input, 4 * block_size},
    {"silence_with_the_output_one_block_long",
     [] {
         return scene{zeros(2 * block_size), zeros(3 * block_size)};
     },
     output_may_be_input, 3 * block_size},

    // One file that another program writes between the looks.
    {"one_file_rewritten_in_place_before_the_input_is_read",
     [] {
         scene s{random_bytes(4 * block_size, 13), {}, true};
         s.change = [](scene *t, int read) {
             if (read != 1)
                 return;
             t->in[2 * block_size] ^= 0x55;
         };
         return s;
     },
     output_may_be_input, 4 * block_size},
    {"one_file_rewritten_in_place_in_the_second_step",
     [] {
         scene s{random_bytes(2 * unit, 14), {}, true};
         s.change = [](scene *t, int read) {
             if (read != 3)
                 return;
             t->in[unit + 9] ^= 0x55;
         };
         return s;
     },
     output_may_be_input, 2 * unit},
    {"one_file_appended_to_between_the_looks",
     [] {
         scene s{random_bytes(3 * block_size, 15), {}, true};
         s.change = [](scene *t, int read) {
             if (read != 1)
                 return;
             auto more = random_bytes(2 * block_size, 16);
             t->in.insert(t->in.end(), more.begin(), more.end());
         };
         return s;
     },
     output_may_be_input, 3 * block_size},
    // Read as empty, then recorded into: the empty output is another file,
    // but none of what the recorder wrote was seen, so none may be emptied.
    {"one_file_empty_then_recorded_into",
     [] {
         scene s{{}, {}, true};
         s.change = [](scene *t, int read) {
             if (read != 1)
                 return;
             t->in = random_bytes(2 * block_size, 17);
         };
         return s;
     },
     output_is_another_file, 0},
    // Two files that differ, the output written between its two reads.
    {"another_file_written_between_the_output_reads",
     [] {
         auto in = random_bytes(4 * block_size, 18);
         scene s{in, flipped(in, 0)};
         s.change = [](scene *t, int read) {
             if (read != 2)
                 return;
             t->out[5] ^= 0x55;
         };
         return s;
     },
     output_may_be_input, 4 * block_size},
    // Two files that differ, the input written between its two reads: a
    // copy being made over it moves the input's bytes, not the output's.
    {"another_file_whose_input_is_written_between_its_reads",
     [] {
         auto in = random_bytes(4 * block_size, 18);
         scene s{in, flipped(in, 0)};
         s.change = [](scene *t, int read) {
             if (read == 3)
                 t->in[7] ^= 0x55;
         };
         return s;
     },
     output_may_be_input, 4 * block_size},
    // A recording appended to between the input's two reads keeps the
    // bytes it had: still two files. Grown from nothing, it is refused.
    {"another_file_whose_input_grows_between_its_reads",
     [] {
         auto in = random_bytes(3 * block_size, 34);
         scene s{in, reference_convert(in)};
         s.change = [](scene *t, int read) {
             if (read == 3)
                 t->in = joined(t->in, random_bytes(block_size, 35));
         };
         return s;
     },
     output_is_another_file, 3 * block_size},
    {"another_file_whose_empty_input_grows_between_its_reads",
     [] {
         scene s{{}, random_bytes(2 * block_size, 36)};
         s.change = [](scene *t, int read) {
             if (read == 3)
                 t->in = random_bytes(block_size, 37);
         };
         return s;
     },
     output_may_be_input, 2 * block_size},
    // One file that a copy rewrites while it is read (cp truncates, then
    // writes): the output's reads see the content, the input's first read
    // the file emptied. The input's second read gives it away.
    {"one_file_emptied_and_rewritten_by_a_copy_between_the_looks",
     [] {
         static const bytes content = random_bytes(3 * block_size, 19);
         scene s{content, {}, true};
         s.change = [](scene *t, int read) { t->in = read == 1 ? bytes() : content; };
         return s;
     },
     output_may_be_input, 3 * block_size},
    // The same, where the copy is cut off half-way when the input is read.
    {"one_file_half_copied_when_the_input_is_read",
     [] {
         static const bytes content = random_bytes(3 * block_size, 20);
         scene s{content, {}, true};
         s.change = [](scene *t, int read) {
             t->in = read == 1 ? bytes(content.begin(), content.begin() + 700) : content;
         };
         return s;
     },
     output_may_be_input, 3 * block_size},

    // A read of the output that fails refuses; of the input, it is reported.
    {"output_read_fails",
     [] {
         auto in = random_bytes(2 * block_size, 21);
         scene s{in, flipped(in, 0)};
         s.failing_read = 0;
         return s;
     },
     output_may_be_input, 0},
    {"input_read_fails",
     [] {
         auto in = random_bytes(2 * block_size, 22);
         scene s{in, flipped(in, 0)};
         s.failing_read = 1;
         return s;
     },
     input_read_failed, 2 * block_size},
    {"second_output_read_fails",
     [] {
         auto in = random_bytes(2 * block_size, 23);
         scene s{in, flipped(in, 0)};
         s.failing_read = 2;
         return s;
     },
     output_may_be_input, 2 * block_size},
    {"second_input_read_fails",
     [] {
         auto in = random_bytes(2 * block_size, 33);
         scene s{in, flipped(in, 0)};
         s.failing_read = 3;
         return s;
     },
     input_read_failed, 2 * block_size},
    {"read_fails_in_the_second_step",
     [] {
         auto in = random_bytes(2 * unit, 24);
         scene s{in, in};
         s.failing_read = 2;
         return s;
     },
     output_may_be_input, unit},

};

class SameFileRule : public ::testing::TestWithParam<rule_case>
{
};

TEST_P(SameFileRule, DecidesByTheBytesOnASecondLook)
{
    scene s = GetParam().make();
    side input{&s, false};
    side output{&s, true};
    long long seen = -1;
    output_verdict verdict = compare_regular_files(read_at, &input, &output, &seen);
    EXPECT_EQ(verdict, GetParam().expected);
    EXPECT_EQ(seen, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(Rows, SameFileRule, ::testing::ValuesIn(rule_cases),
                         [](const ::testing::TestParamInfo<rule_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
