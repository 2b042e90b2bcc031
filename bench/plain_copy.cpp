// The floor for any converter: copies path to path.raw through the same
// stdio calls and batch size as str_to_raw, rearranging nothing.
#include "block_deinterleaver.h"
#include "open_beside.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    std::FILE *in = nullptr;
    std::FILE *out = nullptr;
    if (!open_beside(argv[1], &in, &out))
        return 1;
    alignas(4096) static unsigned char buf[batch_size];
    std::size_t got = 0;
    do {
        got = std::fread(buf, 1, batch_size, in);
        std::size_t whole = got / block_size * block_size;
        if (std::fwrite(buf, 1, whole, out) != whole)
            return 1;
    } while (got == batch_size);
    bool read_ok = std::ferror(in) == 0;
    std::fclose(in);
    return std::fclose(out) == 0 && read_ok ? 0 : 1;
}
