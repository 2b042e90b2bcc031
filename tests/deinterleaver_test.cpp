#include "block_deinterleaver.h"
#if STR_TO_RAW_HAVE_FOPENCOOKIE
#include "fault_streams.h"
#endif
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Where input bytes of a block land: each row's byte, marked with its own
// value, all in one block, and every other output byte zero. The first four
// rows are the first frame: 11 22 at input offset 0 and 33 44 at 512 give
// 11 22 33 44.
TEST(ByteMapping, EachInputOffsetLandsInItsFrameSlot)
{
    const struct {
        std::size_t in, out;
        unsigned char value;
    } cases[] = {{0, 0, 0x11},       {1, 1, 0x22},      {512, 2, 0x33},    {513, 3, 0x44},
                 {2, 4, 0x55},       {510, 1020, 0x66}, {511, 1021, 0x77}, {514, 6, 0x88},
                 {1022, 1022, 0x99}, {1023, 1023, 0xaa}};
    unsigned char in[block_size] = {};
    unsigned char expected[block_size] = {};
    for (const auto &c : cases) {
        in[c.in] = c.value;
        expected[c.out] = c.value;
    }
    unsigned char out[block_size] = {};
    deinterleave_blocks(in, out, 1);
    for (const auto &c : cases)
        EXPECT_EQ(out[c.out], c.value) << "input offset " << c.in << " to output " << c.out;
    for (std::size_t k = 0; k < block_size; ++k)
        ASSERT_EQ(out[k], expected[k]) << "output offset " << k;
}

TEST(ByteMapping, SamplesAlternateAcrossTheWholeBlock)
{
    // Sample i of the first channel holds i, of the second 1000 + i, as
    // little-endian 16-bit values; frames must read A0 B0 A1 B1 ...
    unsigned char in[block_size];
    for (unsigned i = 0; i < 256; ++i) {
        in[2 * i] = static_cast<unsigned char>(i & 0xff);
        in[2 * i + 1] = static_cast<unsigned char>(i >> 8);
        in[512 + 2 * i] = static_cast<unsigned char>((1000 + i) & 0xff);
        in[512 + 2 * i + 1] = static_cast<unsigned char>((1000 + i) >> 8);
    }
    unsigned char out[block_size];
    deinterleave_blocks(in, out, 1);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ(out[4 * i] | out[4 * i + 1] << 8, static_cast<int>(i));
        EXPECT_EQ(out[4 * i + 2] | out[4 * i + 3] << 8, static_cast<int>(1000 + i));
    }
}

const std::size_t interesting_lengths[] = {0,
                                           1,
                                           2,
                                           1023,
                                           1024,
                                           1025,
                                           2 * 1024 + 952,
                                           3001,
                                           batch_size - 1,
                                           batch_size,
                                           batch_size + 1,
                                           batch_size + block_size,
                                           3 * batch_size - 1,
                                           3 * batch_size,
                                           3 * batch_size + block_size + 7,
                                           5 * 1024 * 1024 + 333};

// `input` converted between two temporary files, asking `may_write` before
// each write (the output then unbuffered, as the program writes it, so that
// what the check is told was written is in the file): the status and what
// the output holds.
struct file_run {
    convert_status status = convert_write_error;
    std::vector<unsigned char> output;
};

file_run convert_through_files(const std::vector<unsigned char> &input,
                               write_check may_write = nullptr)
{
    file_run r;
    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    if (in != nullptr && out != nullptr &&
        std::fwrite(input.data(), 1, input.size(), in) == input.size()) {
        std::rewind(in);
        if (may_write != nullptr)
            std::setvbuf(out, nullptr, _IONBF, 0);
        r.status = convert_stream(in, out, may_write);
        r.output.resize(input.size() + 1);
        std::rewind(out);
        r.output.resize(std::fread(r.output.data(), 1, r.output.size(), out));
    } else {
        ADD_FAILURE() << "cannot make the temporary files";
    }
    if (in != nullptr)
        std::fclose(in);
    if (out != nullptr)
        std::fclose(out);
    return r;
}

// The whole conversion between real files, on every platform.
TEST(ConvertStream, MatchesReferenceThroughFiles)
{
    unsigned seed = 1;
    for (std::size_t length : interesting_lengths) {
        auto input = random_bytes(length, seed++);
        auto r = convert_through_files(input);
        EXPECT_EQ(r.status, convert_ok) << "length " << length;
        EXPECT_EQ(r.output, reference_convert(input)) << "length " << length;
    }
}

// The check asked before each write and after the last: it sees what was
// written so far, and a refusal stops the conversion before that write, the
// output holding the batches before it. The answers come from a table of the test's own; the
// program asks whether another writer has added bytes.
struct write_checks {
    unsigned long long refuse_at; // the first `written` refused
    std::vector<unsigned long long> asked;
};
write_checks *checks = nullptr;

bool check_write(std::FILE * /*output*/, unsigned long long written)
{
    checks->asked.push_back(written);
    return written < checks->refuse_at;
}

TEST(ConvertStream, StopsBeforeTheWriteItsCheckRefuses)
{
    const std::size_t length = 3 * batch_size + 5 * block_size + 7;
    const auto input = random_bytes(length, 50);
    const auto converted = reference_convert(input);
    const struct {
        unsigned long long refuse_at;
        convert_status status;
        std::vector<unsigned long long> asked;
    } cases[] = {
        {0, convert_output_shared, {0}},
        {batch_size, convert_output_shared, {0, batch_size}},
        {3 * batch_size, convert_output_shared, {0, batch_size, 2 * batch_size, 3 * batch_size}},
        // After the last write it is asked once more, with everything written.
        {converted_size(length),
         convert_output_shared,
         {0, batch_size, 2 * batch_size, 3 * batch_size, converted_size(length)}},
        {length,
         convert_ok,
         {0, batch_size, 2 * batch_size, 3 * batch_size, converted_size(length)}},
    };
    for (const auto &c : cases) {
        write_checks seen{c.refuse_at, {}};
        checks = &seen;
        auto r = convert_through_files(input, check_write);
        EXPECT_EQ(r.status, c.status) << "refused at " << c.refuse_at;
        EXPECT_EQ(seen.asked, c.asked) << "refused at " << c.refuse_at;
        const auto kept = std::min<std::size_t>(converted.size(), c.refuse_at);
        EXPECT_EQ(r.output, std::vector<unsigned char>(converted.begin(),
                                                       converted.begin() + static_cast<long>(kept)))
            << "refused at " << c.refuse_at;
    }
    checks = nullptr;
}

#if STR_TO_RAW_HAVE_FOPENCOOKIE

struct run_result {
    convert_status status;
    std::vector<unsigned char> output;
};

// How the output stream may be buffered: unbuffered, as the program writes
// it, and fully buffered, where blocks wait for the final flush.
const bool output_bufferings[] = {true, false};

const char *buffering_name(bool unbuffered)
{
    return unbuffered ? "unbuffered output" : "buffered output";
}

// How the conversion's streams misbehave: pieces of at most so many bytes a
// read or a write (0: no limit), and the count of bytes after which reads
// or writes fail.
struct faults {
    bool unbuffered = true;
    std::size_t read_piece = 0;
    std::size_t read_fail_at = never_fail;
    std::size_t write_piece = 0;
    std::size_t write_fail_at = never_fail;
};

// Runs the conversion over a misbehaving input and output.
run_result convert(const std::vector<unsigned char> &input, const faults &f)
{
    piece_reader r{input.data(), input.size()};
    r.piece = f.read_piece;
    r.fail_at = f.read_fail_at;
    fault_writer w;
    w.piece = f.write_piece;
    w.fail_at = f.write_fail_at;
    convert_status status = convert_between(&r, &w, f.unbuffered);
    return {status, w.written};
}

std::vector<unsigned char> prefix(const std::vector<unsigned char> &bytes, std::size_t n)
{
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))};
}

// The whole conversion against the reference, for lengths around block and
// batch boundaries, through inputs that deliver their bytes in pieces of
// many sizes.
TEST(ConvertStream, MatchesReferenceForAllLengthsAndPieceSizes)
{
    const std::size_t pieces[] = {0, 1, 3, 1023, 1025, batch_size - 2, batch_size + 5};
    unsigned seed = 1;
    for (std::size_t length : interesting_lengths) {
        auto input = random_bytes(length, seed++);
        auto expected = reference_convert(input);
        ASSERT_EQ(expected.size(), length / block_size * block_size);
        for (bool unbuffered : output_bufferings) {
            for (std::size_t piece : pieces) {
                auto got = convert(input, {.unbuffered = unbuffered, .read_piece = piece});
                EXPECT_EQ(got.status, convert_ok) << "length " << length << ", piece " << piece
                                                  << ", " << buffering_name(unbuffered);
                EXPECT_EQ(got.output, expected) << "length " << length << ", piece " << piece
                                                << ", " << buffering_name(unbuffered);
            }
        }
    }
}

// A failing input: every complete block before the failure is written, the
// block it interrupts is not, and the failure is reported.
TEST(ConvertStream, ReadErrorKeepsTheCompleteBlocksBeforeIt)
{
    auto input = random_bytes(4 * batch_size, 7);
    auto expected = reference_convert(input);
    const std::size_t fail_points[] = {0,
                                       1,
                                       1023,
                                       1024,
                                       1025,
                                       5000,
                                       batch_size - 1,
                                       batch_size,
                                       batch_size + 1,
                                       2 * batch_size + 700};
    for (bool unbuffered : output_bufferings) {
        for (std::size_t fail_at : fail_points) {
            for (std::size_t piece : {std::size_t{0}, std::size_t{3}, std::size_t{1000}}) {
                auto got = convert(
                    input,
                    {.unbuffered = unbuffered, .read_piece = piece, .read_fail_at = fail_at});
                EXPECT_EQ(got.status, convert_read_error)
                    << "fail at " << fail_at << ", " << buffering_name(unbuffered);
                EXPECT_EQ(got.output, prefix(expected, fail_at / block_size * block_size))
                    << "fail at " << fail_at << ", piece " << piece << ", "
                    << buffering_name(unbuffered);
            }
        }
    }
}

// A failing or short output: the run stops and reports it, and what reached
// the output is exactly the start of the correct output. An output that
// fails only past the last block is no failure.
TEST(ConvertStream, WriteFailureStopsWithACorrectPrefix)
{
    const std::size_t length = 3 * batch_size + 2 * block_size + 9;
    const std::size_t whole = converted_size(length);
    auto input = random_bytes(length, 11);
    auto expected = reference_convert(input);
    const struct {
        std::size_t piece, fail_at;
        convert_status status;
    } cases[] = {{0, 0, convert_write_error},
                 {0, 1, convert_write_error},
                 {0, 1000, convert_write_error},
                 {0, 1024, convert_write_error},
                 {0, batch_size, convert_write_error},
                 {0, batch_size + 1, convert_write_error},
                 {0, 3 * batch_size + 1500, convert_write_error},
                 {0, whole - 1, convert_write_error},
                 {1, never_fail, convert_write_error},
                 {4095, never_fail, convert_write_error},
                 {100, 5000, convert_write_error},
                 {0, whole, convert_ok}};
    for (bool unbuffered : output_bufferings) {
        for (const auto &c : cases) {
            auto got = convert(
                input,
                {.unbuffered = unbuffered, .write_piece = c.piece, .write_fail_at = c.fail_at});
            std::string where = "piece " + std::to_string(c.piece) + ", fail at " +
                                std::to_string(c.fail_at) + ", " + buffering_name(unbuffered);
            EXPECT_EQ(got.status, c.status) << where;
            if (c.status == convert_ok) {
                EXPECT_EQ(got.output, expected) << where;
                continue;
            }
            EXPECT_LT(got.output.size(), expected.size()) << where;
            EXPECT_EQ(got.output, prefix(expected, got.output.size())) << where;
        }
    }
}

// Both sides failing: the read error may be reported only when every
// complete block before it reached the output; otherwise the write failed.
TEST(ConvertStream, ReadAndWriteFailingTogether)
{
    auto input = random_bytes(3 * batch_size, 17);
    auto expected = reference_convert(input);
    const std::size_t read_fail = batch_size + 3 * block_size + 100;
    const std::size_t complete = read_fail / block_size * block_size;
    for (bool unbuffered : output_bufferings) {
        for (std::size_t write_fail : {std::size_t{0}, batch_size - 1, batch_size,
                                       batch_size + 1000, complete - 1, complete, complete + 1}) {
            auto got = convert(
                input,
                {.unbuffered = unbuffered, .read_fail_at = read_fail, .write_fail_at = write_fail});
            EXPECT_EQ(got.status, write_fail < complete ? convert_write_error : convert_read_error)
                << "write fails at " << write_fail << ", " << buffering_name(unbuffered);
            EXPECT_EQ(got.output, prefix(expected, std::min(write_fail, complete)))
                << "write fails at " << write_fail << ", " << buffering_name(unbuffered);
        }
    }
}

#else

TEST(ConvertStream, FaultInjection)
{
    GTEST_SKIP() << "streams that fail on purpose are built on glibc's fopencookie, "
                    "which this C library lacks";
}

#endif

} // namespace
