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

// Judges the output against the input and, when it is another file,
// empties it, in one call, so that what the judgement read of the output
// bounds what emptying may lose. Identities decide first, before any wait:
// the output is refused when the two streams' files are one, or cannot be
// told apart, however its path reaches the input. A FIFO or a device output
// is used as it is. A regular output is then locked against other runs of
// this program (on Linux an open file description lock, on Windows a lock
// on one byte far past any data; elsewhere flock), waiting however long
// another run holds it, and held until the output is closed: a second run
// on one file empties it only once the first has finished, and rewrites it
// whole. Under an input that is not a regular file (a FIFO, a device) it is
// emptied; under a regular one it is judged by same_file.h's rule, its
// bytes read through its own stream's descriptor, and emptied only where
// that rule read bytes of it. An output that cannot be emptied is refused
// (output_may_be_input).
output_verdict prepare_output(std::FILE *input, std::FILE *output);

// Whether a regular output still shows no bytes but the `written` this run
// wrote into it since it was emptied: asked before each write and after
// the last. More means
// another program writes it, perhaps a recorder writing the input through
// a view, and nothing more may be written. A view that shows sizes its
// files do not have hides that, but is never taken for another writer; a
// pipe or a device always answers true.
bool output_written_only_by_run(std::FILE *output, unsigned long long written);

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
