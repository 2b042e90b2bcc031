// Opens path for reading and path.raw for writing, as str_to_raw does, for
// the programs timed beside it. Returns false when either cannot be opened.
#pragma once

#include <cstdio>
#include <string>

inline bool open_beside(const char *path, std::FILE **in, std::FILE **out)
{
    *in = std::fopen(path, "rb");
    *out = std::fopen((std::string(path) + ".raw").c_str(), "wb");
    return *in != nullptr && *out != nullptr;
}
