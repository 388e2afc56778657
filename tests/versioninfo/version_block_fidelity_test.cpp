// Stamping a version block as the update does (fixed file version, then the
// ten values in every string table): whatever the block holds, every
// Translation pair leads the version lookup to the stamped values, every
// table keeps its key and its other entries, and every structure the writer
// does not own comes back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/unicode.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/test_items.h"
#include "tests/versioninfo/version_lookup.h"
#include "versioninfo/version_info_details.h"

namespace swtest {
namespace {

const TEntries kStamp{{u"CompanyName", u"Acme"},          {u"FileDescription", u"Gr\u00F6\u00DFe"},
                      {u"FileVersion", u"5.6.7.8"},       {u"InternalName", u"widget"},
                      {u"LegalCopyright", u"(C) Acme"},   {u"LegalTrademarks", u""},
                      {u"OriginalFilename", u"w.exe"},    {u"ProductName", u"Widget"},
                      {u"ProductVersion", u"5.6"},        {u"Comments", u"\u65E5\u672C"}};
constexpr std::uint64_t kStampVersion = 0x0005000600070008;

// The stamped file version written into a copy of VS_FIXEDFILEINFO.
void PutFixedVersion(Bytes& fixed) {
    Bytes version;
    Put32(version, static_cast<std::uint32_t>(kStampVersion >> 32));
    Put32(version, static_cast<std::uint32_t>(kStampVersion));
    std::copy(version.begin(), version.end(), fixed.begin() + 8);
}

bool IsStamped(const std::u16string& key) {
    return std::any_of(kStamp.begin(), kStamp.end(), [&](const auto& e) { return KeyMatches(e.first, key); });
}

TEntries Unstamped(const TEntries& entries) {
    TEntries out;
    for (const auto& e : entries) {
        if (!IsStamped(e.first)) out.push_back(e);
    }
    return out;
}

TNode Other(std::u16string key, Bytes value) {
    return TNode{std::move(key), static_cast<std::uint16_t>(value.size()), 0, std::move(value), {}, {}, {}};
}

struct TCase {
    const char* Name;
    Bytes Block;
    std::uint32_t Language = 0x409;
    std::int32_t CodePage = 0;
    // The key of the table the update must add, and the Translation it must
    // add with it, for blocks that have none.
    std::optional<std::u16string> NewTable;
    std::optional<std::uint32_t> NewTranslation;
};

TCase Case(const char* name, Bytes block, std::uint32_t language = 0x409, std::int32_t codePage = 0,
           std::optional<std::u16string> newTable = std::nullopt,
           std::optional<std::uint32_t> newTranslation = std::nullopt) {
    return TCase{name, std::move(block), language, codePage, std::move(newTable), newTranslation};
}

std::vector<TCase> Cases() {
    const Bytes fixed = Fixed324().ToBytes();
    const auto english = [] {
        return Table(u"040904B0", {Str(u"CompanyName", u"Old"), Str(u"Custom", u"keep"), Str(u"FileVersion", u"1")});
    };
    const auto german = [] { return Table(u"040704b0", {Str(u"companyname", u"Alt"), Str(u"Sonder", u"bleibt")}); };
    TNode mangled = StringFileInfo({english()});
    mangled.Key = u"stringFILEinfo";
    TNode offByOne = StringFileInfo({english()});
    offByOne.Key = u"StringFileInfx";
    return {
        Case("TwoTables",
         Build(Root(fixed, {StringFileInfo({english(), german()}), VarFileInfo({Var({0x04B00409, 0x04B00407})})}))),
        Case("TwoStringFileInfos",
         Build(Root(fixed, {StringFileInfo({english()}), StringFileInfo({german()}),
                            VarFileInfo({Var({0x04B00409})})}))),
        Case("TwoVars",
         Build(Root(fixed, {StringFileInfo({english()}), VarFileInfo({Var({0x04B00409}), Var({1, 2}, u"Other")})}))),
        Case("VarNotNamedTranslationFirst",
         Build(Root(fixed, {StringFileInfo({german()}), VarFileInfo({Var({9}, u"Other"), Var({0x04B00407})})}))),
        Case("OnlyAVarNotNamedTranslation",
         Build(Root(fixed, {StringFileInfo({english()}), VarFileInfo({Var({0x04B00409}, u"Other")})}))),
        Case("UnknownChildFirstAndLast",
         Build(Root(fixed, {Other(u"Before", Utf16(u"one")), StringFileInfo({english()}),
                            VarFileInfo({Var({0x04B00409})}), Other(u"After", {1, 2, 3, 4, 5, 6})}))),
        Case("CaseMangledStringFileInfo", Build(Root(fixed, {mangled, VarFileInfo({Var({0x04B00409})})}))),
        Case("StringFileInfoKeyOneCharacterOff", Build(Root(fixed, {offByOne, VarFileInfo({Var({0x04E40409})})})),
         0x409, 0, u"040904E4"),
        Case("ContainerTypesOne", Block324()),
        Case("TranslationWithoutTable", Build(Root(fixed, {VarFileInfo({Var({0x04E40407})})})), 0x409, 0,
         u"040704E4"),
        Case("FixedInfoOnly", Build(Root(fixed)), 0x407, 0, u"040704B0", 0x04B00407),
        Case("VarFileInfoWithoutTranslation", Build(Root(fixed, {VarFileInfo({Var({5}, u"Other")})})), 0x409, 1252,
         u"040904B0", 0x04B00409),
        Case("EmptyStringFileInfo", Build(Root(fixed, {StringFileInfo({}), VarFileInfo({Var({0x04B00409})})})), 0x409,
         0, u"040904B0"),
    };
}

TEST(VersionBlockStamp, EveryTableIsStampedAndNothingElseChanges) {
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        auto item = MakeItem(c.Block, c.Language, c.CodePage);
        item->SetFileVersion(kStampVersion);
        for (const auto& [key, value] : kStamp) item->SetKeyValueInEveryTable(key, value);
        const Bytes out = DataOf(*item);

        // The fixed information: only the file version changed.
        Bytes expectedFixed(c.Block.begin() + 40, c.Block.begin() + 92);
        PutFixedVersion(expectedFixed);
        EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 92), expectedFixed);

        // Every Translation pair finds the stamped values.
        std::vector<std::uint32_t> pairs = QueryTranslations(c.Block);
        if (c.NewTranslation) {
            EXPECT_TRUE(pairs.empty());
            pairs = {*c.NewTranslation};
        }
        EXPECT_EQ(QueryTranslations(out), pairs);
        for (std::uint32_t pair : pairs) {
            for (const auto& [key, value] : kStamp) {
                EXPECT_EQ(QueryString(out, pair, key), value) << sw::ToUtf8(PairKey(pair)) << " " << sw::ToUtf8(key);
            }
        }

        // Every table keeps its key, its place and its other entries, and
        // holds the ten values; a block without one gets one.
        std::vector<TLookupTable> before = AllTables(c.Block);
        const std::vector<TLookupTable> after = AllTables(out);
        if (c.NewTable) {
            EXPECT_TRUE(before.empty());
            before.push_back({*c.NewTable, {}});
        }
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t t = 0; t < after.size(); ++t) {
            EXPECT_EQ(after[t].Key, before[t].Key);
            EXPECT_EQ(Unstamped(after[t].Entries), Unstamped(before[t].Entries));
            EXPECT_EQ(after[t].Entries.size(), Unstamped(before[t].Entries).size() + kStamp.size());
            for (const auto& [key, value] : kStamp) {
                const auto found = std::find_if(after[t].Entries.begin(), after[t].Entries.end(),
                                                [&](const auto& e) { return e.first == key; });
                EXPECT_TRUE(found != after[t].Entries.end() && found->second == value) << sw::ToUtf8(key);
            }
        }

        // Unknown children and Vars, byte for byte and in order; only a
        // Translation the block lacked is new.
        std::vector<Bytes> kept = KeptStructures(out);
        if (c.NewTranslation) {
            const auto added = std::find(kept.begin(), kept.end(), Build(Var({*c.NewTranslation})));
            ASSERT_TRUE(added != kept.end());
            kept.erase(added);
        }
        EXPECT_EQ(kept, KeptStructures(c.Block));
        if (!c.NewTranslation) {
            // Then every child that is not a StringFileInfo is untouched as a whole.
            std::vector<Bytes> children;
            for (const Bytes& block : {c.Block, out}) {
                Bytes all;
                for (const TLookupNode& n : RootChildren(block)) {
                    if (KeyMatches(n.Key, u"StringFileInfo")) continue;
                    all.insert(all.end(), block.begin() + n.Start, block.begin() + n.End);
                }
                children.push_back(all);
            }
            EXPECT_EQ(children[1], children[0]);
        }

        // The item reads its own block back the same, and a second stamp
        // gives the same bytes.
        auto again = MakeItem(out, c.Language, c.CodePage);
        EXPECT_EQ(again->GetFileVersion(), kStampVersion);
        EXPECT_EQ(again->Translations(), pairs);
        again->SetFileVersion(kStampVersion);
        for (const auto& [key, value] : kStamp) again->SetKeyValueInEveryTable(key, value);
        EXPECT_EQ(DataOf(*again), out);
    }
}

}  // namespace
}  // namespace swtest
