// The page's picture of an output, gathered while it is converted: the
// frames are split into at most picture_width columns along the output's
// whole length, and for each column and channel the least and the greatest
// sample are kept, both as 16-bit signed little-endian and as big-endian
// (the page lets the user switch between the two without converting
// again). Its memory is these arrays, whatever the file's size: the
// output's size is known before the first batch, so each frame's column is
// too. Whether the two channels hold the same bytes throughout is kept
// beside them.
//
// The samples are read from the input batch, where each block holds the
// first channel's 256 samples and then the second's: each channel is one
// run of samples, which the compiler turns into vector minima and maxima.
#include "block_deinterleaver.h"

#include <cstdint>
#include <wasm_simd128.h>

static constexpr std::size_t picture_width = 640;
static constexpr std::size_t samples_per_half = half_block_size / sample_size;

// [byte order: 0 little-endian, 1 big-endian][0 least, 1 greatest]
// [channel][column]
static std::int16_t picture[2][2][2][picture_width];
static unsigned long long picture_frames; // in the whole output
static unsigned long long picture_at;     // frames gathered so far
static std::size_t picture_columns;       // min(picture_width, picture_frames)
static bool picture_identical;

// The first frame of column `column`: frames [first(c), first(c + 1))
// form column c, so that every column has at least one frame.
static unsigned long long first_frame(std::size_t column)
{
    return (column * picture_frames + picture_columns - 1) / picture_columns;
}

static inline std::int16_t little_endian(const unsigned char *p)
{
    return static_cast<std::int16_t>(p[0] | p[1] << 8);
}

static inline std::int16_t big_endian(const unsigned char *p)
{
    return static_cast<std::int16_t>(p[1] | p[0] << 8);
}

// The least and the greatest of a vector's eight samples, in three
// halvings.
static std::int16_t least(v128_t v)
{
    v = wasm_i16x8_min(v, wasm_i32x4_shuffle(v, v, 2, 3, 0, 1));
    v = wasm_i16x8_min(v, wasm_i32x4_shuffle(v, v, 1, 0, 3, 2));
    v = wasm_i16x8_min(v, wasm_i16x8_shuffle(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
    return wasm_i16x8_extract_lane(v, 0);
}

static std::int16_t greatest(v128_t v)
{
    v = wasm_i16x8_max(v, wasm_i32x4_shuffle(v, v, 2, 3, 0, 1));
    v = wasm_i16x8_max(v, wasm_i32x4_shuffle(v, v, 1, 0, 3, 2));
    v = wasm_i16x8_max(v, wasm_i16x8_shuffle(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
    return wasm_i16x8_extract_lane(v, 0);
}

// Widens column `column` of `channel` by the samples at `p`, `count` of
// them: eight at a time in vectors (WebAssembly loads are little-endian;
// a shuffle swaps each sample's bytes for big-endian), the rest one by one.
static void gather(const unsigned char *p, std::size_t count, int channel, std::size_t column)
{
    std::int16_t low = picture[0][0][channel][column];
    std::int16_t high = picture[0][1][channel][column];
    std::int16_t low_be = picture[1][0][channel][column];
    std::int16_t high_be = picture[1][1][channel][column];
    std::size_t i = 0;
    if (count >= 8) {
        v128_t lows = wasm_i16x8_splat(low);
        v128_t highs = wasm_i16x8_splat(high);
        v128_t lows_be = wasm_i16x8_splat(low_be);
        v128_t highs_be = wasm_i16x8_splat(high_be);
        for (; i + 8 <= count; i += 8) {
            v128_t le = wasm_v128_load(p + 2 * i);
            v128_t be =
                wasm_i8x16_shuffle(le, le, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
            lows = wasm_i16x8_min(lows, le);
            highs = wasm_i16x8_max(highs, le);
            lows_be = wasm_i16x8_min(lows_be, be);
            highs_be = wasm_i16x8_max(highs_be, be);
        }
        low = least(lows);
        high = greatest(highs);
        low_be = least(lows_be);
        high_be = greatest(highs_be);
    }
    for (; i < count; ++i) {
        std::int16_t le = little_endian(p + 2 * i);
        std::int16_t be = big_endian(p + 2 * i);
        low = le < low ? le : low;
        high = le > high ? le : high;
        low_be = be < low_be ? be : low_be;
        high_be = be > high_be ? be : high_be;
    }
    picture[0][0][channel][column] = low;
    picture[0][1][channel][column] = high;
    picture[1][0][channel][column] = low_be;
    picture[1][1][channel][column] = high_be;
}

extern "C" {

// Starts the picture of an output of `frames` frames: every column empty
// (its least sample above its greatest).
void page_picture_start(unsigned long long frames)
{
    picture_frames = frames;
    picture_at = 0;
    picture_columns = frames < picture_width ? static_cast<std::size_t>(frames) : picture_width;
    picture_identical = true;
    for (auto &order : picture) {
        for (int channel = 0; channel < 2; ++channel) {
            for (std::size_t column = 0; column < picture_width; ++column) {
                order[0][channel][column] = INT16_MAX;
                order[1][channel][column] = INT16_MIN;
            }
        }
    }
}

// Adds the next `blocks` blocks of the output, given as the input batch
// at `in`, to the picture.
void page_picture_batch(const unsigned char *in, std::size_t blocks)
{
    for (std::size_t b = 0; b < blocks; ++b, in += block_size) {
        const unsigned char *first = in;
        const unsigned char *second = in + half_block_size;
        unsigned char differ = 0;
        for (std::size_t i = 0; i < half_block_size; ++i)
            differ |= first[i] ^ second[i];
        picture_identical = picture_identical && differ == 0;
        for (std::size_t done = 0; done < samples_per_half;) {
            std::size_t column =
                static_cast<std::size_t>(picture_at * picture_columns / picture_frames);
            unsigned long long end = first_frame(column + 1);
            std::size_t count = end - picture_at < samples_per_half - done
                                    ? static_cast<std::size_t>(end - picture_at)
                                    : samples_per_half - done;
            gather(first + 2 * done, count, 0, column);
            gather(second + 2 * done, count, 1, column);
            done += count;
            picture_at += count;
        }
    }
}

// The picture as it stands: picture_width values for each byte order,
// least or greatest, and channel, in that order; the first
// page_picture_columns() of each are in use.
const std::int16_t *page_picture()
{
    return &picture[0][0][0][0];
}

std::size_t page_picture_width()
{
    return picture_width;
}

std::size_t page_picture_columns()
{
    return picture_columns;
}

// 1 while every frame so far holds the same bytes in both channels.
int page_picture_identical()
{
    return picture_identical ? 1 : 0;
}
}
