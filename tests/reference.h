// The raw layout computed the slow, obvious way, one input byte at a time
// from the byte mapping of a block: what every faster path must equal.
#pragma once

#include "block_deinterleaver.h"

#include <cstddef>
#include <vector>

inline std::size_t reference_output_offset(std::size_t j)
{
    return j < half_block_size ? 4 * (j / 2) + j % 2 : 4 * ((j - half_block_size) / 2) + 2 + j % 2;
}

inline std::vector<unsigned char> reference_convert(const unsigned char *data, std::size_t size)
{
    std::vector<unsigned char> out(size / block_size * block_size);
    for (std::size_t base = 0; base < out.size(); base += block_size)
        for (std::size_t j = 0; j < block_size; ++j)
            out[base + reference_output_offset(j)] = data[base + j];
    return out;
}

inline std::vector<unsigned char> reference_convert(const std::vector<unsigned char> &data)
{
    return reference_convert(data.data(), data.size());
}
