// Binary reader over arbitrary input; writer output read back.
#include "ops.h"
#include "protocol/binary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no first byte to choose a mode from.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    // Only the lowest bit of the first byte is used: set means write-then-read, clear means raw
    // read operations over the rest.
    if (data[0] & 1) fuzz::write_then_read<quillwire::protocol::BinaryProtocolReader,
                                           quillwire::protocol::BinaryProtocolWriter>(in);
    else fuzz::read_ops<quillwire::protocol::BinaryProtocolReader>(in);
    return 0;
}
