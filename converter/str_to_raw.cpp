// str_to_raw: converts a stream file into a raw file beside it.
//
//     str_to_raw path/x.str    writes path/x.str.raw
//
// Everything the program prints goes to standard output, one line, and the
// exit status is 0 after a conversion, 255 after any failure.
//
// No C++ library types here, so the program never loads the C++ runtime:
// start-up is most of the cost of converting a small file (a test checks).
#include "convert_file.h"
#include "platform.h"

#include <cstdio>

// Every failure ends with 255: on POSIX the same as -1, and on Windows an
// errorlevel that "if errorlevel 1" sees, as -1 would not be.
static const int failure_status = 255;

int main(int argc, char *argv[])
{
    use_utf8_arguments(&argc, &argv);
    if (argc < 2) {
        // A program started through exec with no argument vector has no
        // name of its own to show (Linux hands it an empty one).
        const char *name =
            argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "str_to_raw";
        std::printf("Usage: %s <path_to_file.str>\n", name);
        return failure_status;
    }
    ignore_write_signals();
    const char *line = outcome_line(convert_file(argv[1]));
    if (line == nullptr)
        return 0;
    std::puts(line);
    return failure_status;
}
