// The part of the same-file guard that no system decides: whether two
// regular files with different identities are one file seen through two
// views. A view (overlayfs, a FUSE view such as bindfs, sshfs or mergerfs,
// NFS or SMB of a local folder, a share on Windows) may show any device
// and inode number, and change times of its own. What it cannot make up
// is the file's size and bytes; its time of writing it shows at most to
// fewer digits. So two files are taken for one when they agree on all
// three. Two distinct files do only when they are twins written within one
// tick of the clock, which a refusal cannot harm. The platform files ask
// the system for the facts and read the bytes.
#pragma once

#include <cstddef>

// What the rule compares of a file: its size, and the time it was last
// written, in whole seconds and the nanoseconds past them.
struct view_facts {
    long long size;
    long long seconds;
    long nanoseconds;
};

// True when the two files agree on size and time of writing, so that only
// their bytes can tell them apart. An empty input is never one with its
// output: it loses nothing to being emptied.
bool may_be_one_file(const view_facts &a, const view_facts &b);

// Reads exactly `n` bytes of `file` at `offset`: a system's own call.
using read_at_function = bool (*)(void *file, unsigned char *buffer, std::size_t n,
                                  long long offset);

// True when the two files of `size` bytes, read through `read_at`, hold the
// same bytes in their first and their last batch (the whole of a file of
// two batches or less), and when they cannot be read to tell.
bool same_ends(read_at_function read_at, void *a, void *b, long long size);
