// The real toolchain-built images pass the check of the written image on
// every save: unchanged, and with a resource grown past both alignments
// (which moves the sections after the resource section, the overlay, the
// symbol table and the certificate table). The same check refuses those very
// bytes once one byte of them is changed.
#include <gtest/gtest.h>

#include "check_support.h"

namespace sw {
namespace {

using namespace sw::test;

const char* const kFixtures[] = {"hello.exe",     "hello_stripped.exe", "withdebug.exe", "lib.dll",   "multilang.exe",
                                 "noversion.exe", "lowercase.exe",      "overlay.exe",   "signed.exe"};

class CheckedFixtureSave : public ::testing::TestWithParam<const char*> {};

TEST_P(CheckedFixtureSave, AnUnchangedImagePassesTheCheckOnEverySave) {
    auto module = Load<TPEResourceModule>(Fixture(GetParam()));
    for (int save = 0; save < 2; ++save) {
        TCheckedSave written = SaveKeepingSnapshot(*module);
        EXPECT_EQ(FailureOf([&] { CheckWrittenImage(*written.before, *module, written.bytes); }), "")
            << "save " << save;
    }
}

TEST_P(CheckedFixtureSave, AResourceGrownPastBothAlignmentsPassesTheCheck) {
    const auto original = Fixture(GetParam());
    auto module = Load<TPEResourceModule>(original);
    const std::int32_t last = module->ImageSectionCount() - 1;
    const IMAGE_SECTION_HEADER lastBefore = module->GetImageSection(last)->SectionHeader();
    GrowResources(*module);

    TCheckedSave written = SaveKeepingSnapshot(*module);
    ASSERT_EQ(FailureOf([&] { CheckWrittenImage(*written.before, *module, written.bytes); }), "");
    // The growth did move what follows the resource section.
    const IMAGE_SECTION_HEADER lastNow = module->GetImageSection(last)->SectionHeader();
    EXPECT_GT(lastNow.VirtualAddress, lastBefore.VirtualAddress);
    EXPECT_GT(lastNow.PointerToRawData, lastBefore.PointerToRawData);
    EXPECT_GT(written.bytes.size(), original.size());

    // One changed byte of the section that moved is found, at its new RVA.
    std::vector<std::uint8_t> changed = written.bytes;
    changed[lastNow.PointerToRawData + 3] ^= 0x40;
    const std::string failure = FailureOf([&] { CheckWrittenImage(*written.before, *module, changed); });
    EXPECT_EQ(failure.rfind("Internal check failed: the written image differs from the original in section \"", 0), 0u)
        << failure;
    EXPECT_NE(failure.find("\" at RVA " + Hex(lastNow.VirtualAddress + 3) + " (it moved there from RVA " +
                           Hex(lastBefore.VirtualAddress) + ")"),
              std::string::npos)
        << failure;
}

// An image model that is not a resource module writes its resource section
// as raw bytes; grown by the caller, it still passes.
TEST_P(CheckedFixtureSave, ARawResourceSectionGrownByTheCallerPassesTheCheck) {
    auto module = Load<TPEModule>(Fixture(GetParam()));
    std::uint32_t offset = 0;
    TImageSection* resources = module->FindResourceSection(offset);
    ASSERT_NE(resources, nullptr);
    TMemoryStream& raw = resources->RawData();
    const std::size_t oldSize = raw.ByteSize();
    raw.SetSize(oldSize + module->OptionalHeader().SectionAlignment + 0x1234);
    for (std::size_t i = oldSize; i < raw.ByteSize(); ++i) raw.Memory()[i] = static_cast<std::uint8_t>(i * 7 + 1);

    TCheckedSave written = SaveKeepingSnapshot(*module);
    EXPECT_EQ(FailureOf([&] { CheckWrittenImage(*written.before, *module, written.bytes); }), "");
}

std::string FixtureTestName(const ::testing::TestParamInfo<const char*>& fixture) {
    std::string name = fixture.param;
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(RealImages, CheckedFixtureSave, ::testing::ValuesIn(kFixtures), FixtureTestName);

// afterrsrc.exe cannot grow its resource section (the code and data after it
// may not move): the tree goes into a new last section, which the check
// accepts, while the same bytes with one of them changed are refused.
TEST(CheckedEndPlacement, ANewLastResourceSectionPassesAndEachChangeToItsShapeIsCaught) {
    auto module = Load<TPEResourceModule>(Fixture("afterrsrc.exe"));
    const std::int32_t count = module->ImageSectionCount();
    GrowResources(*module);
    TCheckedSave written = SaveKeepingSnapshot(*module);
    ASSERT_EQ(FailureOf([&] { CheckWrittenImage(*written.before, *module, written.bytes); }), "");
    ASSERT_EQ(module->ImageSectionCount(), count + 1);

    const std::vector<std::uint8_t>& w = written.bytes;
    const std::size_t table = OptionalHeaderAt(w) + GetU16(w.data() + OptionalHeaderAt(w) - 4);
    const std::size_t added = table + 40 * static_cast<std::size_t>(count);
    const IMAGE_SECTION_HEADER zz = WrittenSection(w, ".zz");  // the section after the old tree
    const std::uint32_t oldResources = WrittenSection(Fixture("afterrsrc.exe"), ".rsrc").PointerToRawData;
    struct TCase {
        const char* what;
        std::size_t offset;
        std::uint32_t value;  // xor-ed into the 32-bit value there
        const char* failure;
    };
    const TCase cases[] = {
        {"a byte of the old resource section", oldResources + 5, 0x40,
         "differs from the original in section \".rsrc\""},
        {"the new section's Characteristics", added + 36, IMAGE_SCN_MEM_EXECUTE, "has Characteristics"},
        {"the new section's RVA", added + 12, 0x10000, "begins at RVA"},
        {"entry 2's RVA", DirectoryAt(w, IMAGE_DIRECTORY_ENTRY_RESOURCE), 0x4000 ^ 0x8000, "points at RVA"},
        {"the RVA of the section after the old tree", table + 40 * 4 + 12, zz.VirtualAddress ^ 0x9000, "moved"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> changed = w;
        PutU32(changed.data() + c.offset, GetU32(changed.data() + c.offset) ^ c.value);
        const std::string failure = FailureOf([&] { CheckWrittenImage(*written.before, *module, changed); });
        EXPECT_EQ(failure.rfind("Internal check failed: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
}

}  // namespace
}  // namespace sw
