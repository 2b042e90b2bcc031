// Differential fuzzing of convert_stream against the byte-by-byte reference,
// through streams whose misbehaviour the fuzzer chooses.
//
// A fuzz input is a 12-byte header and then stream-file bytes:
//   0      flags: 1 the input fails, 2 the output fails, 4 the output takes
//          only part of each write, 8 the output stream is unbuffered, as
//          the program writes it
//   1      the data is repeated 1 + this many times (reaches past a batch
//          from a small input)
//   2..3   most bytes handed out by one read (little-endian; 0: no limit)
//   4..6   input offset where reads start to fail (flag 1)
//   7..8   most bytes taken by one write (flag 4)
//   9..11  output offset where writes start to fail (flag 2)
#include "block_deinterleaver.h"
#include "fault_streams.h"
#include "reference.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

constexpr std::size_t header_size = 12;

std::size_t little_endian(const unsigned char *p, std::size_t bytes)
{
    std::size_t v = 0;
    for (std::size_t i = bytes; i-- > 0;)
        v = v << 8U | p[i];
    return v;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, std::size_t size)
{
    unsigned char header[header_size] = {};
    for (std::size_t i = 0; i < header_size && i < size; ++i)
        header[i] = raw[i];
    const unsigned char *data = size > header_size ? raw + header_size : raw + size;
    std::size_t data_size = size > header_size ? size - header_size : 0;

    std::vector<unsigned char> input;
    for (std::size_t copy = 0; copy <= header[1]; ++copy)
        input.insert(input.end(), data, data + data_size);

    piece_reader reader{input.data(), input.size()};
    reader.piece = little_endian(header + 2, 2);
    if (header[0] & 1U)
        reader.fail_at = little_endian(header + 4, 3);
    fault_writer writer;
    if (header[0] & 4U)
        writer.piece = little_endian(header + 7, 2);
    if (header[0] & 2U)
        writer.fail_at = little_endian(header + 9, 3);

    convert_status status = convert_between(&reader, &writer, (header[0] & 8U) != 0);

    // What may reach the output: the complete blocks before any read fault.
    bool read_fault = reader.fail_at <= input.size();
    std::size_t readable = read_fault ? reader.fail_at : input.size();
    auto deliverable = reference_convert(input.data(), readable);
    const auto &written = writer.written;

    // Whatever happened, the output is the start of the right bytes.
    check(written.size() <= deliverable.size());
    check(std::equal(written.begin(), written.end(), deliverable.begin()));

    switch (status) {
    case convert_ok:
        // Success only when nothing failed and everything arrived.
        check(!read_fault);
        check(written.size() == deliverable.size());
        break;
    case convert_read_error:
        // The reading error promises every complete block before the fault.
        check(read_fault);
        check(written == deliverable);
        break;
    case convert_write_error:
        check(writer.fail_at != never_fail || writer.piece != 0);
        check(written.size() < deliverable.size());
        break;
    case convert_output_shared:
        // Only a write check stops it so, and none is given here.
        check(false);
        break;
    }
    return 0;
}
