// The lines the programs print, each as it reaches its reader, line end
// and all: the command's (one line on standard output, its manual's EXIT
// STATUS) and the drop target's. Every test that reads them compares with
// these; debian/tests/convert reads opening_error from its line here.
#pragma once

#include <string>

#if defined(_WIN32)
inline const std::string eol = "\r\n"; // standard output is a text stream there
#else
inline const std::string eol = "\n";
#endif

// The command's.
inline std::string usage_line(const std::string &name)
{
    return "Usage: " + name + " <path_to_file.str>" + eol;
}
inline const std::string opening_error = "Error opening input/output files" + eol;
inline const std::string reading_error = "Error reading input file" + eol;
inline const std::string writing_error = "Error writing output file" + eol;
inline const std::string shared_output_error =
    "Error: another program writes the output file" + eol;

// The drop target's: a failed file's line, the count, and the last line,
// which waits for a key.
inline std::string failed_line(const std::string &file, const std::string &error_line)
{
    return file + ": " + error_line;
}
inline std::string count_line(int converted, int failed)
{
    return std::to_string(converted) + " converted, " + std::to_string(failed) + " failed" + eol;
}
inline const std::string press_a_key = "Press any key to close this window." + eol;
