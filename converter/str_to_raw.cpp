// str_to_raw: converts a stream file into a raw file beside it.
//
//     str_to_raw path/x.str    writes path/x.str.raw
//
// Everything the program prints goes to standard output, one line, and the
// exit status is 0 after a conversion, 255 after any failure.
//
// No C++ library types here, so the program never loads the C++ runtime:
// start-up is most of the cost of converting a small file (a test checks).
#include "block_deinterleaver.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char usage_format[] = "Usage: %s <path_to_file.str>\n";
static const char opening_error[] = "Error opening input/output files";
static const char reading_error[] = "Error reading input file";
static const char writing_error[] = "Error writing output file";

static const char raw_suffix[] = ".raw";

// Every failure ends with 255: on POSIX the same as -1, and on Windows an
// errorlevel that "if errorlevel 1" sees, as -1 would not be.
static const int failure_status = 255;

static int fail(const char *message)
{
    std::puts(message);
    return failure_status;
}

int main(int argc, char *argv[])
{
    use_utf8_arguments(&argc, &argv);
    if (argc < 2) {
        // A program started through exec with no argument vector has no
        // name of its own to show (Linux hands it an empty one).
        const char *name =
            argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "str_to_raw";
        std::printf(usage_format, name);
        return failure_status;
    }
    ignore_write_signals();

    // Opened first and refused when it is a directory, so that no output is
    // created beside an input that cannot be read.
    std::FILE *input = open_input(argv[1]);
    if (input == nullptr)
        return fail(opening_error);

    // The output path is the input path with ".raw" appended; it is needed
    // only until the output is open.
    std::size_t input_length = std::strlen(argv[1]);
    char *output_path = static_cast<char *>(std::malloc(input_length + sizeof raw_suffix));
    std::FILE *output = nullptr;
    if (output_path != nullptr) {
        std::memcpy(output_path, argv[1], input_length);
        std::memcpy(output_path + input_length, raw_suffix, sizeof raw_suffix);
        output = open_output_keeping_content(output_path);
        std::free(output_path);
    }
    // The output path may lead back to the input (a link to it, perhaps made
    // a moment ago), so the output is emptied only once the two open files
    // are known to differ.
    if (output == nullptr || !are_distinct_files(input, output) || !empty_output(output)) {
        std::fclose(input);
        if (output != nullptr)
            std::fclose(output);
        return fail(opening_error);
    }

    // Each batch of blocks goes to the file in one write of its own: through
    // the stream's small buffer it would go as two uneven pieces, each
    // costing the kernel more than the bytes do.
    std::setvbuf(output, nullptr, _IONBF, 0);
    unsigned long long input_size = 0;
    if (regular_file_size(input, &input_size))
        reserve_output_space(output, converted_size(input_size));

    convert_status status = convert_stream(input, output);
    std::fclose(input);
    release_unused_space(output);
    // The conversion has flushed the output; a file system may still refuse
    // the data at close (a network file system's quota, say).
    if (std::fclose(output) != 0)
        status = convert_write_error;

    if (status == convert_write_error)
        return fail(writing_error);
    if (status == convert_read_error)
        return fail(reading_error);
    return 0;
}
