// Converting one stream file into the raw file beside it: the whole of what
// the command does for its path, shared by the command and the Windows drop
// target. No C++ library types, so the command never loads the C++ runtime.
#pragma once

enum file_outcome {
    file_converted,     // the output holds every complete block of the input
    file_opening_error, // nothing was written: a file could not be opened, or
                        // the output path leads back to the input
    file_reading_error, // the output holds every complete block before the failure,
                        // or, when the input failed before the output was emptied,
                        // is left as it was
    file_writing_error, // the output is the correct start of the conversion, cut short
    file_output_shared, // the output showed bytes this run did not write, and the
                        // run stopped before writing over them
};

// Converts the stream file at `input_path` (UTF-8 on Windows) into the raw
// file whose path is `input_path` with ".raw" appended, and says how it
// ended. An existing output is emptied and rewritten in place, once it is
// known not to be the input. A caller on POSIX ignores the write signals
// first (ignore_write_signals), or a full file-size limit or a pipe without
// a reader kills it instead of ending in file_writing_error.
file_outcome convert_file(const char *input_path);

// The line that tells the user how a conversion failed, without its line
// end; nullptr for file_converted, which prints nothing.
const char *outcome_line(file_outcome outcome);
