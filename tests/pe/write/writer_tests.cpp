// Writing an image to a stream: the hooks the layout calls, where the image
// goes in the stream, long zero fills, and a stream that fails.
#include <gtest/gtest.h>

#include "layout_images.h"
#include "layout_support.h"
#include "pe/write/layout_policy.h"
#include "platform/exceptions.h"
#include "platform/pe_checksum.h"

namespace sw {
namespace {

using namespace sw::test;

// A section that records when the layout calls its hook and adds 0x10 bytes
// then, which the layout must count.
class TGrowingSection : public TImageSection {
public:
    // Copies only the five name bytes, with no terminator. The parent is set here so that the
    // section belongs to the image that AddSection later receives it into.
    TGrowingSection(TPEBase* parent, std::vector<std::string>& log) : fLog(log) {
        fParent = parent;
        std::memcpy(fSectionHeader.Name, ".grow", 5);
        fSectionHeader.Characteristics = kData;
    }
    // Logs the section's virtual address and file offset as the layout has placed it at the time
    // of the call. It then appends 0x10 bytes of 0xEE at the end of the raw data, so the test can
    // see whether the layout counts data added during the hook.
    void Fixup() override {
        fLog.push_back("fixup at " + HexText(SectionHeader().VirtualAddress) + " / " +
                       HexText(SectionHeader().PointerToRawData));
        const std::vector<std::uint8_t> more(0x10, 0xEE);
        RawData().Seek(0, SeekOrigin::End);
        RawData().WriteBuffer(more.data(), more.size());
    }

private:
    // A reference to the test's vector, so that vector must outlive this section; in the test it
    // is the log of the image that owns the section.
    std::vector<std::string>& fLog;
};

class THookedImage : public TScratchImage {
public:
    std::vector<std::string> log;
    // Records section 1's VirtualSize and SizeOfImage as they stand when the hook runs. The test
    // expects SizeOfImage to still be 0 here, which shows the hook comes before the image sizes
    // are set.
    void AfterLayout() override {
        log.push_back("after layout: section size " + HexText(GetImageSection(1)->SectionHeader().VirtualSize) +
                      ", image size " + HexText(OptionalHeader().SizeOfImage));
    }
};

// The log holds exactly one fixup line, since .text is a plain section. VirtualSize 0x10 shows the
// grown bytes were counted before AfterLayout. The final SizeOfImage 0x3000 ends one 0x1000 step
// past .grow's address 0x2000.
TEST(Writer, TheLayoutCallsFixupPerPlacedSectionAndAfterLayoutOnceBeforeTheSizes) {
    THookedImage m;
    m.Add(".text", kCode, 0x10);
    m.AddSection(std::make_unique<TGrowingSection>(&m, m.log));
    const auto written = SaveImage(m);
    EXPECT_EQ(m.log, (std::vector<std::string>{"fixup at 0x2000 / 0x400",
                                               "after layout: section size 0x10, image size 0x0"}));
    EXPECT_EQ(m.OptionalHeader().SizeOfImage, 0x3000u);
    EXPECT_EQ(LoadImage(written)->GetImageSection(1)->RawData().Bytes(), std::vector<std::uint8_t>(0x10, 0xEE));
}

TEST(Writer, WritesTheImageFromTheStreamPositionAndEndsAtTheStreamEnd) {
    TScratchImage m;
    m.Add(".text", kCode, 0x10);
    // The image saved on its own is the reference for the bytes written after the prefix.
    const auto alone = SaveImage(m);

    TMemoryStream out;
    const std::vector<std::uint8_t> prefix(0x30, 0xAB);
    out.WriteBuffer(prefix.data(), prefix.size());
    // Saving starts at the stream's current position (0x30), not at its start; the image's own
    // offsets stay relative to the image, so the bytes after the prefix equal the standalone save.
    m.SaveToStream(out);
    EXPECT_EQ(out.Position(), out.ByteSize());
    ASSERT_EQ(out.ByteSize(), prefix.size() + alone.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out.Bytes().begin() + 0x30, out.Bytes().end()), alone);
    std::uint32_t stored = 0;
    std::uint32_t computed = 0;
    // The checksum is checked on the standalone bytes, whose header offsets match the ones the
    // checksum was computed for.
    ASSERT_TRUE(CheckSumMappedFile(alone.data(), alone.size(), stored, computed));
    EXPECT_EQ(stored, computed);
}

TEST(Writer, FillsALongGapBeforeASectionWithZeroBytes) {
    TScratchImage m;
    m.Add(".text", kCode, 0x10);
    TImageSection* data = m.Add(".data", kData, 0x20);
    // Lays out the image first so that PointerToRawData has a value to move. The save that follows
    // must keep the moved offset rather than recompute it.
    m.RebuildImage();
    // A section that sits 3 MB further on keeps its place.
    data->MutableSectionHeader().PointerToRawData += 0x300000;
    const auto written = SaveImage(m);
    const std::uint32_t at = data->SectionHeader().PointerToRawData;
    // 0x20 bytes of data end the file at the section offset plus 0x200, the section's padded raw
    // size.
    ASSERT_EQ(written.size(), at + 0x200u);
    EXPECT_TRUE(std::all_of(written.begin() + 0x210, written.begin() + at, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + at, written.begin() + at + 0x20), Pattern(0x20, 5));
}

// A stream that takes only so many bytes.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::size_t room) : fRoom(room) {}
    // Takes at most the remaining room and reports how much it took. With room 100, a write of 64
    // takes 64, the next write of 64 takes 36, and later writes take 0.
    std::size_t Write(const void* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, fRoom);
        fRoom -= n;
        return TMemoryStream::Write(buffer, n);
    }

private:
    std::size_t fRoom;
};

TEST(Writer, AStreamThatCannotTakeTheImageFailsTheSaveWithTheWriteError) {
    // A small room and a larger one, so that the short write happens at two different points of
    // the save.
    for (const std::size_t room : {std::size_t{100}, std::size_t{0x500}}) {
        TScratchImage m;
        m.Add(".text", kCode, 0x300);
        TShortStream out(room);
        try {
            m.SaveToStream(out);
            // Non-fatal, so the loop still tries the other room; this line is reached only when no
            // exception was thrown.
            ADD_FAILURE() << "saved into " << room << " bytes";
        } catch (const EWriteError& e) {
            EXPECT_EQ(e.Message(), "Stream write error");
        }
    }
}

}  // namespace
}  // namespace sw
