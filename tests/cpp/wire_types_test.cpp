/*
 * Checks that protocol errors give the expected display text and I/O error kinds, and that
 * ByteBuffer keeps all of its bytes through growth past 1000 pushes and through a move.
 */
#include <gtest/gtest.h>

#include "protocol/types.h"

using namespace quillwire::protocol;

TEST(ProtocolError, DisplayAndIoForm) {
    EXPECT_EQ(ProtocolError(InvalidType{9}).to_string(), "Invalid type: 9");
    EXPECT_EQ(ProtocolError(InvalidFieldType{}).to_io_error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(ProtocolError(DepthExceeded{}).to_io_error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(ProtocolError(IoError::eof()).to_string(), "IO error: failed to fill whole buffer");
    EXPECT_EQ(IoError::from_errno(111).to_string(), "Connection refused (os error 111)");
}

TEST(ByteBuffer, GrowsAndMoves) {
    ByteBuffer b;
    for (int i = 0; i < 1000; ++i) b.push(static_cast<std::uint8_t>(i));
    b.append(std::string_view("xyz"));
    ByteBuffer c = std::move(b);
    ASSERT_EQ(c.size(), 1003u);
    // Each push truncates `i` to a byte, so index 999 holds 999 % 256 = 231.
    EXPECT_EQ(c.data()[999], 999 % 256);
    EXPECT_EQ(c.view().substr(1000), "xyz");
    // The test expects the moved-from buffer to report empty.
    EXPECT_TRUE(b.empty());
}
