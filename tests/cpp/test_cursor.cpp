/*
 * Checks the byte cursor: little-endian integers and varints are read only when all their bytes
 * are present, and a failed read leaves the offset unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/internal/cursor.h"

using vantrel::Cursor;

TEST(Cursor, ReadsLittleEndianAndRefusesShortReads) {
    std::vector<std::uint8_t> b = {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x01};
    Cursor c(b);
    EXPECT_EQ(c.le<std::uint64_t>(), 1u);
    EXPECT_EQ(c.le<std::uint64_t>(), std::nullopt);  // only two bytes left
    EXPECT_EQ(c.offset(), 8u);
    // 0xff has its continuation bit set and low bits 127, and 0x01 adds 1 << 7 = 128, giving 255
    // and ending the buffer.
    EXPECT_EQ(c.varint(), 0xffu);
    EXPECT_FALSE(c.take(2).has_value());
    EXPECT_EQ(c.remaining(), 0u);
}

TEST(Cursor, VarintNeedsItsTerminatingByte) {
    std::vector<std::uint8_t> b = {0x80, 0x80};
    Cursor c(b);
    EXPECT_EQ(c.varint(), std::nullopt);
    EXPECT_EQ(c.offset(), 0u);
}
