// The floor for any converter that must see every byte: copies path to
// path.raw with plain read() and write() calls through one 256 KiB buffer,
// the batch size str_to_raw uses, rearranging nothing. The output is
// created or emptied as str_to_raw's is.
#include "block_deinterleaver.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    std::size_t length = std::strlen(argv[1]);
    char *output_path = static_cast<char *>(std::malloc(length + 5));
    if (output_path == nullptr)
        return 1;
    std::memcpy(output_path, argv[1], length);
    std::memcpy(output_path + length, ".raw", 5);
    int in = open(argv[1], O_RDONLY);
    int out = open(output_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    std::free(output_path);
    if (in < 0 || out < 0)
        return 1;
    alignas(4096) static char buf[batch_size];
    for (;;) {
        ssize_t got = read(in, buf, sizeof buf);
        if (got < 0)
            return 1;
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            ssize_t put = write(out, buf + at, static_cast<std::size_t>(got - at));
            if (put < 0)
                return 1;
            at += put;
        }
    }
    return close(in) == 0 && close(out) == 0 ? 0 : 1;
}
