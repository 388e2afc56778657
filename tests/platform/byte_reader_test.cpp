/*
 * Tests the bounds-checked little-endian reader and writer: reads and sub-views inside the bytes,
 * refusal of ranges past the end even where offset plus length would wrap, the failure message,
 * and writes that are refused before any byte changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

TEST(ByteReader, ReadsLittleEndianInsideTheBytes) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
    TByteReader r(bytes);
    EXPECT_EQ(r.U8(4, "x"), 0x05);
    EXPECT_EQ(r.U16(0, "x"), 0x0201);
    // Offset 1 takes bytes 02 03 04 05, lowest first, giving 0x05040302.
    EXPECT_EQ(r.U32(1, "x"), 0x05040302u);
    // Offsets inside a sub-view count from its start: Sub(2, 3) holds 03 04 05, so U16 at 1 reads
    // 04 05.
    EXPECT_EQ(r.Sub(2, 3, "x").U16(1, "y"), 0x0504);
    // An empty range at the very end still counts as inside.
    EXPECT_TRUE(r.Contains(5, 0));
}

TEST(ByteReader, RefusesRangesThatLeaveTheBytesWithoutWrapping) {
    const std::vector<std::uint8_t> bytes(16);
    TByteReader r(bytes, "image");
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The pairs with huge would wrap to small sums if added naively, so each must still be
    // refused.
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
        // The message names the field, the reader's name given at construction, and the range.
        EXPECT_STREQ(e.what(), "Section table lies outside the image (offset 14, length 4, size 16)");
    }
}

TEST(ByteWriter, WritesInsideTheBytesAndRefusesAnyRangeOutsideBeforeTouchingThem) {
    std::vector<std::uint8_t> bytes(8, 0xEE);
    TByteWriter w(bytes, "test buffer");
    w.U32(4, 0x04030201, "a field");
    w.U16(0, 0xBEEF, "a field");
    w.Bytes(2, std::vector<std::uint8_t>{7, 8}, "a run");
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xEF, 0xBE, 7, 8, 1, 2, 3, 4}));
    const std::vector<std::uint8_t> before = bytes;
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 1;
    // Offset 5 leaves only 3 of the 4 bytes, and huge plus 4 wraps.
    for (const std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{8}, huge}) {
        SCOPED_TRACE(offset);
        try {
            w.U32(offset, 0, "a field");
            ADD_FAILURE() << "no failure";
        } catch (const EPEException& e) {
            EXPECT_EQ(e.Message().rfind("Internal write outside the test buffer: a field (offset ", 0), 0u)
                << e.Message();
        }
    }
    EXPECT_THROW(w.Bytes(7, std::vector<std::uint8_t>{1, 2}, "a run"), EPEException);
    EXPECT_EQ(bytes, before);
    // The third argument makes the writer throw EWriteError instead of EPEException.
    EXPECT_THROW(TByteWriter(bytes, "x", RaiseFailure<EWriteError>).U16(7, 0, "y"), EWriteError);
}

}  // namespace
}  // namespace sw
