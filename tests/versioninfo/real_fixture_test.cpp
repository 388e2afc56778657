// The version blocks of the real PE fixtures, taken out by data/extract.py
// together with what the independent reader (tests/fixtures/dump.py) says
// about them: the item reads the same versions, entries and translations,
// and a rewrite without change gives back the block with only the wType of
// the StringFileInfo and the table cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/unicode.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/test_items.h"
#include "tests/versioninfo/version_lookup.h"
#include "versioninfo/version_info_details.h"

namespace swtest {
namespace {

const std::string kDataDir = STAMPWRIGHT_VERSIONINFO_DATA_DIR;

struct TExpectation {
    std::uint32_t Language = 0;
    std::int32_t CodePage = 0;
    std::uint64_t FileVersion = 0, ProductVersion = 0;
    std::uint32_t FlagsMask = 0, Flags = 0;
    std::u16string TableKey;  // of the last table
    TEntries Entries;         // of the last table
    std::vector<std::uint32_t> Translations;
};

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

std::uint64_t Version(const std::vector<std::string>& f) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= 4; ++i) v = (v << 16) | std::stoull(f.at(i));
    return v;
}

TExpectation ReadExpectation(const std::string& name) {
    std::ifstream in(kDataDir + "/" + name + ".expect");
    EXPECT_TRUE(in) << name;
    TExpectation e;
    std::string line;
    while (std::getline(in, line)) {
        const auto f = Fields(line);
        const std::string& what = f.at(0);
        if (what == "lang") e.Language = static_cast<std::uint32_t>(std::stoul(f.at(1)));
        else if (what == "codepage") e.CodePage = std::stoi(f.at(1));
        else if (what == "file_version") e.FileVersion = Version(f);
        else if (what == "product_version") e.ProductVersion = Version(f);
        else if (what == "file_flags_mask") e.FlagsMask = static_cast<std::uint32_t>(std::stoul(f.at(1)));
        else if (what == "file_flags") e.Flags = static_cast<std::uint32_t>(std::stoul(f.at(1)));
        else if (what == "table") {
            e.TableKey = sw::Utf16FromNative(f.at(1));
            e.Entries.clear();
        } else if (what == "string") {
            e.Entries.emplace_back(sw::Utf16FromNative(f.at(1)), sw::Utf16FromNative(f.size() > 2 ? f[2] : ""));
        } else if (what == "translation") {
            e.Translations.push_back(static_cast<std::uint32_t>(std::stoul(f.at(1)) | (std::stoul(f.at(2)) << 16)));
        } else {
            ADD_FAILURE() << "unknown line in " << name << ": " << line;
        }
    }
    return e;
}

Bytes ReadBlock(const std::string& name) {
    std::ifstream in(kDataDir + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RealFixtureBlock : public testing::TestWithParam<const char*> {};

TEST_P(RealFixtureBlock, ReadsAsTheIndependentReaderDoesAndRewritesUnchanged) {
    const std::string name = GetParam();
    const TExpectation e = ReadExpectation(name);
    const Bytes block = ReadBlock(name);
    ASSERT_GE(block.size(), 92u);
    ASSERT_FALSE(e.Entries.empty());

    // As the resource-section decoder makes it: language of the entry, code
    // page of the data entry (0 from the toolchain).
    auto item = MakeItem(block, e.Language, e.CodePage);
    EXPECT_EQ(item->GetFileVersion(), e.FileVersion);
    EXPECT_EQ(item->GetProductVersion(), e.ProductVersion);
    EXPECT_EQ(sw::FileFlagsToBits(item->GetFileFlags()), e.Flags & e.FlagsMask);
    EXPECT_EQ(EntriesOf(*item), e.Entries);
    EXPECT_EQ(item->Translations(), e.Translations);
    EXPECT_EQ(item->StringTableKey(), e.TableKey);

    // Rewrite with no change of value.
    item->SetKeyValue(e.Entries.front().first, e.Entries.front().second);
    const Bytes written = DataOf(*item);
    const Bytes asRead(block.begin(), block.begin() + Get16(block, 0));
    EXPECT_EQ(written, WithStringContainerTypesCleared(asRead));

    // Read, write, read: the same view and the same bytes.
    auto again = MakeItem(written, e.Language, e.CodePage);
    EXPECT_EQ(again->GetFileVersion(), e.FileVersion);
    EXPECT_EQ(EntriesOf(*again), e.Entries);
    EXPECT_EQ(again->Translations(), e.Translations);
    again->SetKeyValue(e.Entries.front().first, e.Entries.front().second);
    EXPECT_EQ(DataOf(*again), written);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFixtureBlock,
                         testing::Values("hello-0409", "withdebug-0409", "lib-0409", "lowercase-0409",
                                         "multilang-0407", "multilang-0409"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string n = param.param;
                             for (char& c : n) {
                                 if (c == '-') c = '_';
                             }
                             return n;
                         });

}  // namespace
}  // namespace swtest
