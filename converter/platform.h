// The little the command needs of the operating system beyond standard
// streams, one function per concern. Each system has its own file, chosen
// by the build: platform_posix.cpp and platform_windows.cpp.
#pragma once

#include "same_file.h"

#include <cstdio>

// Makes the arguments UTF-8, whatever the system's code page: on Windows
// they are taken again from the wide command line. Elsewhere they stay the
// bytes the caller gave.
void use_utf8_arguments(int *argc, char ***argv);

// A write past a file-size limit, or into a pipe whose reader has gone,
// would otherwise kill the program with a signal before it could say what
// happened. Afterwards such a write fails with an error like any other.
void ignore_write_signals();

// Opens `path` (UTF-8 on Windows) for binary reading. Returns nullptr when
// it cannot be opened or is a directory, which some systems open for
// reading only to fail every read.
std::FILE *open_input(const char *path);

// Opens `path` (UTF-8 on Windows) for binary writing, creating the file when
// it is missing but keeping the content of one that exists: it may turn out
// to be the input. A regular file is opened for reading too, so that the
// same-file guard reads back the very file the run writes; write-only where
// reading it is refused. Returns nullptr when it cannot be opened.
std::FILE *open_output_keeping_content(const char *path);

// What may be done with the output. Identities decide first, before any
// wait: it is refused when the two streams' files are one, or cannot be
// told apart, however the output's path reaches the input. Then a regular
// output is locked against other runs of this program (on Linux an open
// file description lock, on Windows a lock on one byte far past any data;
// elsewhere flock), waiting however long another run holds it, and held
// until the output is closed: a second run on one file then empties it only
// once the first has finished, and rewrites it whole. Two regular files are
// then judged by same_file.h's rule, the output's bytes read through its own
// stream's descriptor. `*output_seen` is set to how much of the output the
// verdict saw.
output_verdict judge_output(std::FILE *input, std::FILE *output, long long *output_seen);

// Empties an output opened by open_output_keeping_content, once judged
// another file. A pipe or a device is used as it is. Returns false when the
// file cannot be emptied, or has grown past the `seen` bytes the judgement
// saw, which emptying would lose unseen.
bool empty_output(std::FILE *output, long long seen);

// Stores in `*size` the size of the regular file that `stream` reads.
// Returns false for a pipe or a device, whose size is not known ahead.
bool regular_file_size(std::FILE *stream, unsigned long long *size);

// Reserves room for `bytes` of output, where the system can do so without
// changing the output's visible size: a killed run still leaves only what
// was written. A best effort; a failure changes nothing.
void reserve_output_space(std::FILE *output, unsigned long long bytes);

// Gives back room reserved past the output's end, which is left over when
// the input turned out shorter than it looked, never cutting what the run
// wrote. Also a best effort.
void release_unused_space(std::FILE *output);
