// The page buffer that a loaded image is read into: it starts as zero bytes,
// and giving back a leading part keeps every byte after it in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/stream.h"

namespace sw {
namespace {

std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 4096 + 1); }

TEST(PageBuffer, StartsAsZeroBytesAndKeepsTheBytesAfterWhatIsGivenBack) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kLarge = std::size_t{2} << 20;
    struct Case {
        std::size_t size;
        std::vector<std::size_t> releases;  // offsets handed to ReleaseBefore, in order
    };
    const Case cases[] = {
        {1, {0, 1, 5}},
        {kPage, {kPage - 1, kPage}},
        {3 * kPage + 5, {kPage + 1, kPage, 3 * kPage + 4, 100 * kPage}},
        {kLarge - 1, {kLarge / 2}},
        // The smallest block held in a large page: nothing is given back from inside it.
        {std::size_t{256} << 10, {kPage + 1, (std::size_t{256} << 10) - 1}},
        // Large enough to be placed on large pages; given back across their boundaries.
        {kLarge * 2 + 3, {kPage * 3 + 7, kLarge + 1, kLarge * 2 + 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TPageBuffer buffer(c.size);
        ASSERT_NE(buffer.Data(), nullptr);
        ASSERT_EQ(buffer.Size(), c.size);
        std::uint8_t* data = buffer.Data();
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < c.size; ++i) nonZero += data[i] != 0;
        EXPECT_EQ(nonZero, 0u);
        for (std::size_t i = 0; i < c.size; ++i) data[i] = Pattern(i);
        for (std::size_t offset : c.releases) {
            buffer.ReleaseBefore(offset);
            EXPECT_EQ(buffer.Data(), data);
            std::size_t wrong = 0;
            for (std::size_t i = std::min(offset, c.size); i < c.size; ++i) wrong += data[i] != Pattern(i);
            EXPECT_EQ(wrong, 0u) << "after giving back what lies before " << offset;
        }
    }
}

TEST(PageBuffer, OfNoBytesHoldsNothing) {
    TPageBuffer buffer(0);
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);
    buffer.ReleaseBefore(10);
    EXPECT_EQ(buffer.Size(), 0u);
}

}  // namespace
}  // namespace sw
