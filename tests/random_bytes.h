// Reproducible test inputs: the same seed gives the same bytes.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

inline std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(size);
    for (auto &b : bytes)
        b = static_cast<unsigned char>(gen());
    return bytes;
}
