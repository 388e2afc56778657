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

}  // namespace
}  // namespace sw
