// A resource tree that cannot grow where it is (afterrsrc.exe links code and
// data the program reaches after its resources) goes into a new section after
// the last one: everything already there keeps its place and its bytes, the
// overlay follows the new section, readers independent of ours find the new
// tree, and a second save grows that section in place.
#include <gtest/gtest.h>

#include <cstring>

#include "layout_support.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

using namespace sw::test;

// The version item of module grown by `more` bytes of a pattern; its new data
// and its "type/name/lang".
std::pair<std::vector<std::uint8_t>, std::string> GrowVersionItem(TPEResourceModule& module, std::size_t more) {
    for (std::int32_t i = 0; i < module.GetResourceCount(); ++i) {
        TResourceDetails& item = *module.GetResourceDetails(i);
        if (item.ResourceType() != u"16") continue;
        std::vector<std::uint8_t> data = item.RawData().Bytes();
        for (std::size_t k = 0; k < more; ++k) data.push_back(static_cast<std::uint8_t>(k * 11 + 7));
        item.RawData().Assign(data);
        return {data, "16/" + ToUtf8(item.ResourceName()) + "/" + std::to_string(item.ResourceLanguage())};
    }
    ADD_FAILURE() << "no version item";
    return {};
}

std::vector<IMAGE_SECTION_HEADER> Headers(const TPEModule& module) {
    std::vector<IMAGE_SECTION_HEADER> headers;
    for (std::int32_t i = 0; i < module.ImageSectionCount(); ++i)
        headers.push_back(module.GetImageSection(i)->SectionHeader());
    return headers;
}

bool SameHeader(const IMAGE_SECTION_HEADER& a, const IMAGE_SECTION_HEADER& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The header the old resource section has once the tree went to the end:
// the same, but for the name it gives up to the new tree.
IMAGE_SECTION_HEADER Vacated(IMAGE_SECTION_HEADER h) {
    if (SectionNameText(h) == ".rsrc") std::memcpy(h.Name, ".oldrsrc", 8);
    return h;
}

TEST(EndPlacement, ATreeThatCannotGrowInPlaceGoesIntoANewLastSection) {
    // After the symbol table: nothing, an overlay, or a certificate table
    // (entry 4, by file offset, 8-byte aligned), which must follow its bytes.
    const std::vector<std::uint8_t> overlay = {'E', 'N', 'D', 0, 1, 2, 3, 0xFF, 'x', 'y'};
    enum class TTail { kNone, kOverlay, kCertificate };
    for (const TTail tail : {TTail::kNone, TTail::kOverlay, TTail::kCertificate}) {
        SCOPED_TRACE(static_cast<int>(tail));
        std::vector<std::uint8_t> original = FileBytes(kFixtureDir + "/afterrsrc.exe");
        ASSERT_FALSE(original.empty());
        if (tail == TTail::kOverlay) original.insert(original.end(), overlay.begin(), overlay.end());
        std::uint32_t certificate = 0;
        if (tail == TTail::kCertificate) {
            original.resize((original.size() + 7) / 8 * 8);
            certificate = static_cast<std::uint32_t>(original.size());
            for (std::uint8_t k = 0; k < 0x30; ++k) original.push_back(static_cast<std::uint8_t>(k * 3 + 1));
            PutU32(original.data() + GetU32(original.data() + 0x3C) + 24 + 96 + 8 * 4, certificate);
            PutU32(original.data() + GetU32(original.data() + 0x3C) + 24 + 96 + 8 * 4 + 4, 0x30);
        }
        ASSERT_NE(LoadImage<TPEResourceModule>(original)->COFFHeader().PointerToSymbolTable, 0u);
        auto module = LoadImage<TPEResourceModule>(original);
        const std::vector<IMAGE_SECTION_HEADER> before = Headers(*module);
        const std::uint32_t sizeOfImage = module->OptionalHeader().SizeOfImage;
        const auto [data, changed] = GrowVersionItem(*module, 6000);

        const std::vector<std::uint8_t> written = SaveImage(*module);
        auto reread = LoadImage<TPEResourceModule>(written);
        const std::vector<IMAGE_SECTION_HEADER> now = Headers(*reread);
        ASSERT_EQ(now.size(), before.size() + 1);
        // Every section as it was, header and file bytes.
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(SectionNameText(before[i]));
            EXPECT_TRUE(SameHeader(now[i], Vacated(before[i])));
            EXPECT_TRUE(std::equal(original.begin() + before[i].PointerToRawData,
                                   original.begin() + before[i].PointerToRawData + before[i].SizeOfRawData,
                                   written.begin() + now[i].PointerToRawData));
        }
        // Only the live tree answers to the usual name.
        EXPECT_EQ(SectionNameText(now[3]), ".oldrsrc");
        // The new one: after the last, readable data, what entry 2 points at.
        const IMAGE_SECTION_HEADER& added = now.back();
        EXPECT_EQ(SectionNameText(added), ".rsrc");
        EXPECT_EQ(added.Characteristics, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ);
        EXPECT_EQ(added.VirtualAddress, 0x8000u);
        EXPECT_EQ(added.PointerToRawData, before.back().PointerToRawData + before.back().SizeOfRawData);
        const IMAGE_OPTIONAL_HEADER32 oh = reread->OptionalHeader();
        EXPECT_EQ(oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress, added.VirtualAddress);
        EXPECT_EQ(oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].Size, added.VirtualSize);
        EXPECT_EQ(oh.SizeOfImage, sizeOfImage + (added.VirtualSize + 0xFFFu) / 0x1000u * 0x1000u);
        // What followed the sections' data (the COFF symbol table, then the
        // overlay) follows the new section, as it was.
        const std::size_t oldEnd = std::size_t{before.back().PointerToRawData} + before.back().SizeOfRawData;
        const std::size_t newEnd = std::size_t{added.PointerToRawData} + added.SizeOfRawData;
        ASSERT_LT(oldEnd, original.size());
        EXPECT_EQ(written.size() - newEnd, original.size() - oldEnd);
        EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(oldEnd), original.end(),
                               written.begin() + static_cast<std::ptrdiff_t>(newEnd)));
        EXPECT_EQ(reread->COFFHeader().PointerToSymbolTable,
                  module->COFFHeader().PointerToSymbolTable);  // the model was updated to match
        EXPECT_EQ(reread->COFFHeader().PointerToSymbolTable - newEnd,
                  LoadImage<TPEResourceModule>(original)->COFFHeader().PointerToSymbolTable - oldEnd);
        if (certificate != 0) {
            EXPECT_EQ(oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].VirtualAddress, certificate - oldEnd + newEnd);
        }
        bool found = false;
        for (std::int32_t i = 0; i < reread->GetResourceCount(); ++i)
            found = found || reread->GetResourceDetails(i)->RawData().Bytes() == data;
        EXPECT_TRUE(found) << "the grown item is not read back";

        // A second save grows the new section in place: it is the last one.
        GrowVersionItem(*reread, 0x2345);
        const std::vector<std::uint8_t> again = SaveImage(*reread);
        const std::vector<IMAGE_SECTION_HEADER> third = Headers(*LoadImage<TPEResourceModule>(again));
        ASSERT_EQ(third.size(), now.size());
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameHeader(third[i], Vacated(before[i])));
        EXPECT_EQ(third.back().VirtualAddress, added.VirtualAddress);
        EXPECT_GT(third.back().VirtualSize, added.VirtualSize);

        if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
        TScratchFolder folder;
        PutFile(folder.File("in.exe"), original);
        PutFile(folder.File("once.exe"), written);
        PutFile(folder.File("twice.exe"), again);
        const TCheckResult first =
            CheckIndependently(folder.File("in.exe"), folder.File("once.exe"), "resources", changed);
        EXPECT_EQ(first.status, 0) << first.output;
        const TCheckResult second =
            CheckIndependently(folder.File("once.exe"), folder.File("twice.exe"), "resources", changed);
        EXPECT_EQ(second.status, 0) << second.output;
    }
}

// End placement keeps every section where it is, so it is refused, naming
// why, and the image stays as it was when that cannot be: when the zero
// bytes right after the section table, which the new section's header
// needs, are not there, and when a section's file data reach into the next
// section's (a SizeOfRawData past the next section's offset), which the
// written file cannot hold without moving that section.
TEST(EndPlacement, WhenASectionWouldHaveToMoveTheSaveIsRefused) {
    struct TCase {
        const char* what;
        std::size_t at;  // from the start of the section table
        std::uint8_t value;
        std::vector<std::string> messages;
    };
    const TCase cases[] = {
        {"no room for one more section header", 7 * 40 + 39, 0x5A,
         {"section \".zz\" would have to move from RVA 0x5000 to 0x6000, but it holds code",
          "no room for one more section header"}},
        {".zzd's SizeOfRawData reaching into .reloc's data", 5 * 40 + 17, 0x04,
         {"the data of section \".reloc\" would have to move from file offset 0x1000 to 0x1200, but with the "
          "resources in a section added after the last one every section keeps its place"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> original = FileBytes(kFixtureDir + "/afterrsrc.exe");
        ASSERT_FALSE(original.empty());
        const std::size_t table =
            GetU32(original.data() + 0x3C) + 24 + GetU16(original.data() + GetU32(original.data() + 0x3C) + 20);
        original[table + c.at] = c.value;
        auto module = LoadImage<TPEResourceModule>(original);
        const std::vector<IMAGE_SECTION_HEADER> before = Headers(*module);
        const std::vector<std::uint8_t> comment = module->CommentBlock();
        GrowVersionItem(*module, 6000);
        try {
            SaveImage(*module);
            ADD_FAILURE() << "the save went through";
        } catch (const EPEException& e) {
            const std::string message = e.what();
            for (const std::string& part : c.messages) EXPECT_NE(message.find(part), std::string::npos) << message;
        }
        const std::vector<IMAGE_SECTION_HEADER> now = Headers(*module);
        ASSERT_EQ(now.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(SameHeader(now[i], before[i]));
        EXPECT_EQ(module->CommentBlock(), comment);  // the bytes after the table as read
    }
}

}  // namespace
}  // namespace sw
