#include "convert_file.h"

#include "block_deinterleaver.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char raw_suffix[] = ".raw";

file_outcome convert_file(const char *input_path)
{
    // Opened first and refused when it is a directory, so that no output is
    // created beside an input that cannot be read.
    std::FILE *input = open_input(input_path);
    if (input == nullptr)
        return file_opening_error;

    // The output path is the input path with ".raw" appended; it is needed
    // only until the output is open.
    std::size_t output_size = std::strlen(input_path) + sizeof raw_suffix;
    char *output_path = static_cast<char *>(std::malloc(output_size));
    std::FILE *output = nullptr;
    if (output_path != nullptr) {
        std::snprintf(output_path, output_size, "%s%s", input_path, raw_suffix);
        output = open_output_keeping_content(output_path);
        std::free(output_path);
    }
    // The output path may lead back to the input (a link to it, perhaps made
    // a moment ago), so the output is emptied only once the two open files
    // are known to differ, and the lock that keeps other runs out is held to
    // the end.
    output_verdict verdict =
        output != nullptr ? prepare_output(input, output) : output_may_be_input;
    if (verdict == output_may_be_input || verdict == input_read_failed) {
        std::fclose(input);
        if (output != nullptr)
            std::fclose(output);
        return verdict == input_read_failed ? file_reading_error : file_opening_error;
    }

    // An output that already holds the conversion is left as it is.
    convert_status status = convert_ok;
    if (verdict == output_is_another_file) {
        // Each batch of blocks goes to the file in one write of its own:
        // through the stream's small buffer it would go as two uneven
        // pieces, each costing the kernel more than the bytes do.
        std::setvbuf(output, nullptr, _IONBF, 0);
        unsigned long long input_size = 0;
        if (regular_file_size(input, &input_size))
            reserve_output_space(output, converted_size(input_size));
        // A recorder writing the input through a view that the judgement
        // took for another file shows up as bytes in the output that this
        // run did not write: the conversion stops before writing over them.
        status = convert_stream(input, output, output_written_only_by_run);
        release_unused_space(output);
    }
    std::fclose(input);
    // The conversion has flushed the output; a file system may still refuse
    // the data at close (a network file system's quota, say).
    if (std::fclose(output) != 0)
        status = convert_write_error;

    if (status == convert_write_error)
        return file_writing_error;
    if (status == convert_output_shared)
        return file_output_shared;
    if (status == convert_read_error)
        return file_reading_error;
    return file_converted;
}

const char *outcome_line(file_outcome outcome)
{
    switch (outcome) {
    case file_converted:
        break;
    case file_opening_error:
        return "Error opening input/output files";
    case file_reading_error:
        return "Error reading input file";
    case file_writing_error:
        return "Error writing output file";
    case file_output_shared:
        return "Error: another program writes the output file";
    }
    return nullptr;
}
