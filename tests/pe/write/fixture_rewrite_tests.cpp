// The real toolchain-built images: written back unchanged, and written with a
// resource section grown past both alignments, each checked by readers
// independent of ours.
#include <gtest/gtest.h>

#include <algorithm>

#include "layout_support.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/pe_checksum.h"

namespace sw {
namespace {

using namespace sw::test;

std::uint32_t RoundUp(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

class FixtureRewrite : public ::testing::TestWithParam<const char*> {
protected:
    std::string Path() const { return kFixtureDir + "/" + GetParam(); }
};

TEST_P(FixtureRewrite, AnUnchangedImageIsWrittenBackAsReadWithItsChecksumComputed) {
    const auto original = FileBytes(Path());
    ASSERT_FALSE(original.empty());
    TPEModule module;
    module.LoadFromFile(Utf16FromNative(Path()));
    const auto written = SaveImage(module);

    ASSERT_EQ(written.size(), original.size());
    const std::size_t field = CheckSumOffset(original);
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (i < field || i >= field + 4) {
            ASSERT_EQ(written[i], original[i]) << "first difference at offset " << i;
        }
    }
    std::uint32_t stored = 0;
    std::uint32_t computed = 0;
    ASSERT_TRUE(CheckSumMappedFile(written.data(), written.size(), stored, computed));
    EXPECT_EQ(stored, computed);
    EXPECT_EQ(SaveImage(module), written) << "a second save writes other bytes";

    if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
    TScratchFolder folder;
    PutFile(folder.File("out.exe"), written);
    const TCheckResult check = CheckIndependently(Path(), folder.File("out.exe"), "same");
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST_P(FixtureRewrite, AResourceSectionGrownPastBothAlignmentsLeavesEverythingElseWorking) {
    auto module = LoadImage(FileBytes(Path()));
    std::uint32_t offset = 0;
    TImageSection* resources = module->FindResourceSection(offset);
    ASSERT_NE(resources, nullptr);
    const IMAGE_OPTIONAL_HEADER32 oh = module->OptionalHeader();
    const IMAGE_SECTION_HEADER old = resources->SectionHeader();
    std::vector<IMAGE_SECTION_HEADER> before;
    for (std::int32_t i = 0; i < module->ImageSectionCount(); ++i)
        before.push_back(module->GetImageSection(i)->SectionHeader());

    // Past the section's SectionAlignment slot by 0x1234 bytes, of a pattern
    // that shows any misplacement. The tree at the start stays as it was.
    TMemoryStream& raw = resources->RawData();
    const std::size_t grownSize = RoundUp(old.VirtualSize, oh.SectionAlignment) + 0x1234;
    const std::size_t oldSize = raw.ByteSize();
    raw.SetSize(grownSize);
    for (std::size_t i = oldSize; i < grownSize; ++i) raw.Memory()[i] = static_cast<std::uint8_t>(i * 7 + 1);

    const auto written = SaveImage(*module);

    // The model: the resource section kept its RVA and file offset; every
    // later section moved by whole slots, and the relocation entry with it.
    const IMAGE_SECTION_HEADER& now = resources->SectionHeader();
    EXPECT_EQ(now.VirtualAddress, old.VirtualAddress);
    EXPECT_EQ(now.PointerToRawData, old.PointerToRawData);
    EXPECT_EQ(now.VirtualSize, grownSize);
    const std::uint32_t rvaShift =
        RoundUp(now.VirtualSize, oh.SectionAlignment) - RoundUp(old.VirtualSize, oh.SectionAlignment);
    bool after = false;
    for (std::int32_t i = 0; i < module->ImageSectionCount(); ++i) {
        const IMAGE_SECTION_HEADER& h = module->GetImageSection(i)->SectionHeader();
        const IMAGE_SECTION_HEADER& b = before[static_cast<std::size_t>(i)];
        SCOPED_TRACE(module->GetImageSection(i)->SectionName());
        if (module->GetImageSection(i) == resources) {
            after = true;
            continue;
        }
        EXPECT_EQ(h.VirtualAddress, b.VirtualAddress + (after ? rvaShift : 0));
        if (!after) {
            EXPECT_EQ(h.PointerToRawData, b.PointerToRawData);
        } else if (b.SizeOfRawData != 0) {
            EXPECT_GT(h.PointerToRawData, b.PointerToRawData);
        }
    }
    EXPECT_EQ(module->OptionalHeader().DataDirectory[5].VirtualAddress, oh.DataDirectory[5].VirtualAddress + rvaShift);
    EXPECT_EQ(module->OptionalHeader().SizeOfImage, oh.SizeOfImage + rvaShift);

    // Our own reader finds the same pieces in the written image.
    auto reread = LoadImage(written);
    ASSERT_EQ(reread->ImageSectionCount(), module->ImageSectionCount());
    EXPECT_EQ(reread->SymbolCount(), module->SymbolCount());
    EXPECT_EQ(reread->EndComment(), module->EndComment());

    if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
    TScratchFolder folder;
    PutFile(folder.File("grown.exe"), written);
    const TCheckResult check = CheckIndependently(Path(), folder.File("grown.exe"), "resources");
    EXPECT_EQ(check.status, 0) << check.output;
}

// The product's path: the resource module encodes its items into the
// resource section, then the layout runs. One item grows by more than a
// memory slot, so the section grows past both alignments.
TEST_P(FixtureRewrite, TheResourceModuleSavesAGrownItemAndEverythingElseStaysWorking) {
    auto module = LoadImage<TPEResourceModule>(FileBytes(Path()));
    ASSERT_GT(module->ResourceCount(), 0);
    TResourceDetails& item = *module->ResourceDetails(module->ResourceCount() - 1);
    const std::string changed =
        ToUtf8(item.ResourceType()) + "/" + ToUtf8(item.ResourceName()) + "/" + std::to_string(item.ResourceLanguage());
    std::vector<std::uint8_t> data = item.RawData().Bytes();
    for (std::size_t i = 0; i < 0x1234; ++i) data.push_back(static_cast<std::uint8_t>(i * 5 + 3));
    item.RawData().Assign(data);
    std::uint32_t offset = 0;
    const std::uint32_t rva = module->FindResourceSection(offset)->SectionHeader().VirtualAddress;

    const auto written = SaveImage(*module);
    auto reread = LoadImage<TPEResourceModule>(written);
    ASSERT_EQ(reread->ResourceCount(), module->ResourceCount());
    EXPECT_EQ(reread->ResourceDetails(reread->ResourceCount() - 1)->RawData().Bytes(), data);
    EXPECT_EQ(reread->FindResourceSection(offset)->SectionHeader().VirtualAddress, rva);

    if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
    TScratchFolder folder;
    PutFile(folder.File("saved.exe"), written);
    const TCheckResult check = CheckIndependently(Path(), folder.File("saved.exe"), "resources", changed);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("moved sections: .reloc"), std::string::npos) << check.output;
}

INSTANTIATE_TEST_SUITE_P(RealImages, FixtureRewrite, ::testing::ValuesIn(kAllFixtures),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// A section before the resource section that outgrows its slot would push
// the resource section to another RVA: refused, and the file stays as it was.
TEST(FixtureRefusal, GrowingASectionBeforeTheResourcesIsRefusedAndTheFileIsUntouched) {
    TScratchFolder folder;
    const std::string path = folder.File("hello.exe");
    const auto original = FileBytes(kFixtureDir + "/hello.exe");
    PutFile(path, original);

    TPEModule module;
    module.LoadFromFile(Utf16FromNative(path));
    TImageSection* tls = module.GetSectionByName(".tls");
    ASSERT_NE(tls, nullptr);
    tls->RawData().SetSize(0x1001);
    try {
        module.SaveToFile(Utf16FromNative(path));
        FAIL() << "the save went through";
    } catch (const EPEException& e) {
        EXPECT_NE(std::string(e.what()).find("section \".rsrc\" would have to move from RVA 0x11000 to 0x12000"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(FileBytes(path), original);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"hello.exe"});
}

// afterrsrc.exe: code (.zz) and data (.zzd) linked after the resources and
// marked discardable. .text calls into .zz by relative address and refers to
// a table in .zzd through a base relocation, so neither may move: growing
// the resources past SectionAlignment is refused, naming why, and the file
// stays as it was. With .zz made plain data, its neighbour's reference is
// what pins .zzd.
TEST(FixtureRefusal, SectionsAfterTheResourcesThatTheProgramReachesAreNotMoved) {
    struct TCase {
        bool zzAsData;
        std::string message;
    };
    const TCase cases[] = {
        {false, "section \".zz\" would have to move from RVA 0x5000 to 0x6000, but it holds code"},
        {true,
         "section \".zzd\" would have to move from RVA 0x6000 to 0x7000, but a relocated address in the image "
         "points into it"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.message);
        TScratchFolder folder;
        const std::string path = folder.File("afterrsrc.exe");
        const auto original = FileBytes(kFixtureDir + "/afterrsrc.exe");
        PutFile(path, original);
        TPEModule module;
        module.LoadFromFile(Utf16FromNative(path));
        if (c.zzAsData) {
            TImageSection* zz = module.GetSectionByName(".zz");
            ASSERT_NE(zz, nullptr);
            zz->MutableSectionHeader().Characteristics =
                0x40000000u | IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE;  // readable
        }
        std::uint32_t offset = 0;
        module.FindResourceSection(offset)->RawData().SetSize(0x1400);
        try {
            module.SaveToFile(Utf16FromNative(path));
            FAIL() << "the save went through";
        } catch (const EPEException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(FileBytes(path), original);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"afterrsrc.exe"});
    }
}

}  // namespace
}  // namespace sw
