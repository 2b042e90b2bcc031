// Writes a small stream file: one second at 8000 samples a second (rounded up
// to whole blocks), a 440 Hz tone in the first channel and a 660 Hz tone in
// the second, 16-bit signed little-endian samples.
//
//     make_example tones.str
#include <cmath>
#include <cstdio>
#include <initializer_list>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::printf("Usage: %s <output.str>\n", argc > 0 ? argv[0] : "make_example");
        return 2;
    }
    const double rate = 8000.0;
    const double two_pi = 6.283185307179586;
    const int samples_per_half = 256; // one channel's share of a 1024-byte block
    const int blocks = 32;            // 32 * 256 = 8192 samples, just over a second

    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::printf("Cannot open %s\n", argv[1]);
        return 1;
    }
    for (int block = 0; block < blocks; ++block) {
        for (double tone : {440.0, 660.0}) {
            for (int i = 0; i < samples_per_half; ++i) {
                int n = block * samples_per_half + i;
                long value = std::lround(12000.0 * std::sin(two_pi * tone * n / rate));
                auto bits = static_cast<unsigned>(value) & 0xffffU;
                std::fputc(static_cast<int>(bits & 0xffU), out);
                std::fputc(static_cast<int>(bits >> 8U), out);
            }
        }
    }
    bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::printf("Cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
