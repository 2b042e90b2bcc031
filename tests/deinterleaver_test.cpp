#include "block_deinterleaver.h"
#if STR_TO_RAW_HAVE_FOPENCOOKIE
#include "fault_streams.h"
#endif
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Where single input bytes of a block land.
TEST(ByteMapping, EachInputOffsetLandsInItsFrameSlot)
{
    const struct {
        std::size_t in, out;
    } cases[] = {{0, 0},   {1, 1},   {2, 4},   {510, 1020},  {511, 1021},
                 {512, 2}, {513, 3}, {514, 6}, {1022, 1022}, {1023, 1023}};
    for (const auto &c : cases) {
        unsigned char in[block_size] = {};
        unsigned char out[block_size] = {};
        in[c.in] = 0xa5;
        deinterleave_blocks(in, out, 1);
        for (std::size_t k = 0; k < block_size; ++k)
            ASSERT_EQ(out[k], k == c.out ? 0xa5 : 0) << "input offset " << c.in << ", output " << k;
    }
}

TEST(ByteMapping, FirstSampleOfEachChannelFormsFirstFrame)
{
    unsigned char in[block_size] = {};
    unsigned char out[block_size] = {};
    in[0] = 0x11;
    in[1] = 0x22;
    in[512] = 0x33;
    in[513] = 0x44;
    deinterleave_blocks(in, out, 1);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
    EXPECT_EQ(out[2], 0x33);
    EXPECT_EQ(out[3], 0x44);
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
                                           3 * batch_size + block_size + 7};

// The whole conversion between real files, on every platform.
TEST(ConvertStream, MatchesReferenceThroughFiles)
{
    unsigned seed = 1;
    for (std::size_t length : interesting_lengths) {
        auto input = random_bytes(length, seed++);
        std::FILE *in = std::tmpfile();
        std::FILE *out = std::tmpfile();
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), in), input.size());
        std::rewind(in);
        EXPECT_EQ(convert_stream(in, out), convert_ok) << "length " << length;
        std::vector<unsigned char> output(length + 1);
        std::rewind(out);
        output.resize(std::fread(output.data(), 1, output.size(), out));
        EXPECT_EQ(output, reference_convert(input)) << "length " << length;
        std::fclose(in);
        std::fclose(out);
    }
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

// Runs the conversion over a misbehaving input and output.
run_result convert(const std::vector<unsigned char> &input, bool unbuffered, std::size_t read_piece,
                   std::size_t read_fail_at = never_fail, std::size_t write_piece = 0,
                   std::size_t write_fail_at = never_fail)
{
    piece_reader r{input.data(), input.size()};
    r.piece = read_piece;
    r.fail_at = read_fail_at;
    fault_writer w;
    w.piece = write_piece;
    w.fail_at = write_fail_at;
    convert_status status = convert_between(&r, &w, unbuffered);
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
                auto got = convert(input, unbuffered, piece);
                EXPECT_EQ(got.status, convert_ok) << "length " << length << ", piece " << piece
                                                  << ", " << buffering_name(unbuffered);
                EXPECT_EQ(got.output, expected) << "length " << length << ", piece " << piece
                                                << ", " << buffering_name(unbuffered);
            }
        }
    }
}

TEST(ConvertStream, MatchesReferenceOnMegabytesOfRandomBytes)
{
    auto input = random_bytes(5 * 1024 * 1024 + 333, 99);
    for (bool unbuffered : output_bufferings) {
        auto got = convert(input, unbuffered, 0);
        EXPECT_EQ(got.status, convert_ok) << buffering_name(unbuffered);
        EXPECT_TRUE(got.output == reference_convert(input)) << buffering_name(unbuffered);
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
                auto got = convert(input, unbuffered, piece, fail_at);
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
// the output is exactly the start of the correct output.
TEST(ConvertStream, WriteFailureStopsWithACorrectPrefix)
{
    auto input = random_bytes(3 * batch_size + 2 * block_size + 9, 11);
    auto expected = reference_convert(input);
    const struct {
        std::size_t piece, fail_at;
    } cases[] = {{0, 0},
                 {0, 1},
                 {0, 1000},
                 {0, 1024},
                 {0, batch_size},
                 {0, batch_size + 1},
                 {0, 3 * batch_size + 1500},
                 {1, never_fail},
                 {4095, never_fail},
                 {100, 5000}};
    for (bool unbuffered : output_bufferings) {
        for (const auto &c : cases) {
            auto got = convert(input, unbuffered, 0, never_fail, c.piece, c.fail_at);
            EXPECT_EQ(got.status, convert_write_error)
                << "piece " << c.piece << ", fail at " << c.fail_at << ", "
                << buffering_name(unbuffered);
            EXPECT_LT(got.output.size(), expected.size());
            EXPECT_EQ(got.output, prefix(expected, got.output.size()))
                << "piece " << c.piece << ", fail at " << c.fail_at << ", "
                << buffering_name(unbuffered);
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
            auto got = convert(input, unbuffered, 0, read_fail, 0, write_fail);
            EXPECT_EQ(got.status, write_fail < complete ? convert_write_error : convert_read_error)
                << "write fails at " << write_fail << ", " << buffering_name(unbuffered);
            EXPECT_EQ(got.output, prefix(expected, std::min(write_fail, complete)))
                << "write fails at " << write_fail << ", " << buffering_name(unbuffered);
        }
    }
}

TEST(ConvertStream, OutputThatFailsOnlyPastTheEndIsNotAFailure)
{
    auto input = random_bytes(2 * batch_size + 100, 5);
    auto expected = reference_convert(input);
    for (bool unbuffered : output_bufferings) {
        auto got = convert(input, unbuffered, 0, never_fail, 0, expected.size());
        EXPECT_EQ(got.status, convert_ok) << buffering_name(unbuffered);
        EXPECT_EQ(got.output, expected) << buffering_name(unbuffered);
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
