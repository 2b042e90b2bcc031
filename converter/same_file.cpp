#include "same_file.h"

#include "block_deinterleaver.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The unit, in nanoseconds, that a time stamp's nanoseconds are given in,
// judged by the zeros they end in: whole seconds through sshfs, one
// nanosecond on ext4, 100 ns on Windows. It may be judged too coarse,
// never too fine.
long time_unit(long nanoseconds)
{
    long unit = 1;
    while (unit < 1000000000L && nanoseconds % (unit * 10) == 0)
        unit *= 10;
    return unit;
}

} // namespace

bool may_be_one_file(const view_facts &a, const view_facts &b)
{
    if (a.size != b.size || a.size == 0 || a.seconds != b.seconds)
        return false;
    // The two times agree at the coarser unit of the two.
    long unit = time_unit(a.nanoseconds);
    long other = time_unit(b.nanoseconds);
    if (other > unit)
        unit = other;
    return a.nanoseconds / unit == b.nanoseconds / unit;
}

bool same_ends(read_at_function read_at, void *a, void *b, long long size)
{
    const auto batch = static_cast<long long>(batch_size);
    auto *bytes = static_cast<unsigned char *>(std::malloc(2 * batch_size));
    if (bytes == nullptr)
        return true;
    const long long starts[] = {0, size > 2 * batch ? size - batch : batch};
    bool same = true;
    for (long long at : starts) {
        if (at >= size)
            break;
        auto n = static_cast<std::size_t>(size - at < batch ? size - at : batch);
        if (!read_at(a, bytes, n, at) || !read_at(b, bytes + batch_size, n, at))
            break;
        if (std::memcmp(bytes, bytes + batch_size, n) != 0) {
            same = false;
            break;
        }
    }
    std::free(bytes);
    return same;
}
