#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

TEST(ByteReader, ReadsLittleEndianInsideTheBytes) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
    TByteReader r(bytes);
    EXPECT_EQ(r.U8(4, "x"), 0x05);
    EXPECT_EQ(r.U16(0, "x"), 0x0201);
    EXPECT_EQ(r.U32(1, "x"), 0x05040302u);
    EXPECT_EQ(r.Sub(2, 3, "x").U16(1, "y"), 0x0504);
    EXPECT_TRUE(r.Contains(5, 0));
}

TEST(ByteReader, RefusesRangesThatLeaveTheBytesWithoutWrapping) {
    const std::vector<std::uint8_t> bytes(16);
    TByteReader r(bytes, "image");
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> bad = {
        {13, 4}, {16, 1}, {17, 0}, {huge, 2}, {2, huge}, {huge - 1, 4},
    };
    for (const auto& [offset, length] : bad) {
        EXPECT_FALSE(r.Contains(offset, length)) << offset << "+" << length;
        EXPECT_THROW(r.Require(offset, length, "Section table"), EPEException);
    }
    try {
        r.U32(14, "Section table");
        FAIL();
    } catch (const EPEException& e) {
        EXPECT_STREQ(e.what(), "Section table lies outside the image (offset 14, length 4, size 16)");
    }
}

}  // namespace
}  // namespace sw
