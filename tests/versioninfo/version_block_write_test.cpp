// Editing version items and the block the writer produces: key edits,
// fixed-information edits, the string-table key, the 16-bit length limit.
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/test_items.h"
#include "versioninfo/version_info_details.h"

namespace swtest {
namespace {

using sw::TVersionInfoResourceDetails;

// Offsets where two blocks of the same size differ.
std::vector<std::size_t> Differences(const Bytes& a, const Bytes& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) out.push_back(i);
    }
    return out;
}

TEST(VersionBlockWrite, RewriteWithoutChangeOnlyClearsStringContainerTypes) {
    const Bytes input = Block324();
    auto item = MakeItem(input, 0x409, 0x4E4);
    EXPECT_EQ(item->SetKeyValue(u"FileVersion", u"3.0.0.210"), 0);
    const Bytes output = DataOf(*item);
    ASSERT_EQ(output.size(), input.size());
    // wType of the StringFileInfo and the table: 1 before, 0 after. The
    // VarFileInfo is kept as it was read.
    const std::vector<std::size_t> expected{kStringFileInfoAt + 4, kTableAt + 4};
    EXPECT_EQ(Differences(input, output), expected);
    for (std::size_t at : expected) {
        EXPECT_EQ(input[at], 1);
        EXPECT_EQ(output[at], 0);
    }
}

// A block whose root key is not the usual one is read, but writing it would
// change that key: the edit is refused and the data stays as it was.
TEST(VersionBlockWrite, ABlockWithAnotherRootKeyIsNotRewritten) {
    Bytes input = Block324();
    input[6 + 2] = 'X';  // the key follows wLength, wValueLength, wType: VS_... becomes VX_...
    auto item = MakeItem(input, 0x409, 0x4E4);
    EXPECT_GT(item->KeyCount(), 0);  // the block is read
    const std::u16string before = item->GetKey(item->IndexOf(u"FileVersion"))->Value();
    try {
        item->SetKeyValue(u"FileVersion", u"9");
        ADD_FAILURE() << "no failure";
    } catch (const sw::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("its root key is \"VX_VERSION_INFO\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(DataOf(*item), input);
    // The refused edit is taken back from the view too.
    EXPECT_EQ(item->GetKey(item->IndexOf(u"FileVersion"))->Value(), before);
}

// The new table of a block without one is keyed for UTF-16 text in the
// item's language, and a Translation that leads to it is added.
TEST(VersionBlockWrite, DefaultBlockWithOneEmptyValue) {
    std::unique_ptr<sw::TResourceDetails> owner;
    auto* item = sw::CreateNew<TVersionInfoResourceDetails>(nullptr, 0x409, u"1", owner);
    item->SetCodePage(1252);
    EXPECT_EQ(item->SetKeyValue(u"CompanyName", u""), 0);
    const Bytes b = DataOf(*item);
    ASSERT_EQ(b.size(), 256u);
    EXPECT_EQ(Get16(b, 0), 256);                  // root
    EXPECT_EQ(Get16(b, 92), 94);                  // StringFileInfo
    EXPECT_EQ(Get16(b, 128), 58);                 // table
    EXPECT_EQ(Bytes(b.begin() + 134, b.begin() + 152), Utf16(u"040904B0"));
    EXPECT_EQ(Get16(b, 152), 34);                 // String: wLength, wValueLength, wType
    EXPECT_EQ(Get16(b, 154), 1);
    EXPECT_EQ(Get16(b, 156), 1);
    EXPECT_EQ(Bytes(b.begin() + 158, b.begin() + 182), Utf16(u"CompanyName"));
    EXPECT_EQ(Get16(b, 182), 0);                  // padding
    EXPECT_EQ(Get16(b, 184), 0);                  // the empty value's terminator
    EXPECT_EQ(Get16(b, 188), 68);                 // VarFileInfo
    EXPECT_EQ(Get16(b, 220), 36);                 // Translation: wLength, wValueLength in bytes
    EXPECT_EQ(Get16(b, 222), 4);
    EXPECT_EQ(Get32(b, 252), 0x04B00409u);
    TFixed fixed;
    fixed.FileMS = fixed.ProductMS = 0x00010000;
    fixed.FileType = 0;
    EXPECT_EQ(b, WriterLayout(fixed.ToBytes(), u"040904B0", {{u"CompanyName", u""}}, {0x04B00409}));
    EXPECT_EQ(item->Translations(), std::vector<std::uint32_t>{0x04B00409});
}

TEST(VersionBlockWrite, TheFrontEndsTenKeys) {
    auto item = MakeItem(Block324(), 0x409, 0x4E4);
    const TEntries calls{{u"CompanyName", u"Acme"},     {u"FileDescription", u"Tool"}, {u"FileVersion", u"3.1.0.0"},
                         {u"InternalName", u"tool"},    {u"LegalCopyright", u""},      {u"LegalTrademarks", u""},
                         {u"OriginalFilename", u"t.exe"}, {u"ProductName", u"Tool"},  {u"ProductVersion", u"3.1"},
                         {u"Comments", u""}};
    for (const auto& [key, value] : calls) item->SetKeyValue(key, value);
    const TEntries expected{{u"FileVersion", u"3.1.0.0"},  {u"ProductVersion", u"3.1"},  {u"CompanyName", u"Acme"},
                            {u"FileDescription", u"Tool"}, {u"InternalName", u"tool"},   {u"LegalCopyright", u""},
                            {u"LegalTrademarks", u""},     {u"OriginalFilename", u"t.exe"}, {u"ProductName", u"Tool"},
                            {u"Comments", u""}};
    EXPECT_EQ(EntriesOf(*item), expected);
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4", expected, {0x04E40409}, 1));
    // The written block reads back to the same view.
    auto again = MakeItem(DataOf(*item));
    EXPECT_EQ(EntriesOf(*again), expected);
    EXPECT_EQ(again->Translations(), std::vector<std::uint32_t>{0x04E40409});
}

// A table that was read keeps its key as it stands; a block without a table
// gets one keyed by its first Translation pair, or, with none, by the item's
// language and code page 04B0 together with a Translation of that pair.
TEST(VersionBlockWrite, StringTableKey) {
    struct TCase {
        const char* Name;
        std::optional<std::u16string> ReadKey;
        std::vector<std::uint32_t> Translations;
        std::uint32_t Language;
        std::int32_t CodePage;
        std::u16string Written;
        std::vector<std::uint32_t> WrittenTranslations;
    };
    const TCase cases[] = {
        {"KeyKeptWhenItemCodePageIsZero", u"040904B0", {0x04B00409}, 0x409, 0, u"040904B0", {0x04B00409}},
        {"KeyKeptAgainstOtherItemIdentity", u"040704B0", {0x04B00409}, 0x409, 1252, u"040704B0", {0x04B00409}},
        {"LowerCaseKeyKeptAsRead", u"040904b0", {0x04B00409}, 0x409, 0, u"040904b0", {0x04B00409}},
        {"TableCodePageZeroKept", u"04090000", {0x04B00409}, 0x409, 1252, u"04090000", {0x04B00409}},
        {"NoTableTakesTheFirstTranslationPair", std::nullopt, {0x04E40407, 0x04B00409}, 0x409, 0, u"040704E4",
         {0x04E40407, 0x04B00409}},
        {"NoTableNoTranslation", std::nullopt, {}, 0x407, 1252, u"040704B0", {0x04B00407}},
        {"NoTableLanguageAbove16Bits", std::nullopt, {}, 0x10409, 0, u"040904B0", {0x04B00409}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TNode> children;
        if (c.ReadKey) children.push_back(StringFileInfo({Table(*c.ReadKey, {Str(u"A", u"a")})}));
        if (!c.Translations.empty()) children.push_back(VarFileInfo({Var(c.Translations)}));
        auto item = MakeItem(Build(Root(Fixed324().ToBytes(), children)), c.Language, c.CodePage);
        EXPECT_EQ(item->StringTableKey(), c.Written);
        item->SetKeyValue(u"CompanyName", u"Acme");
        EXPECT_EQ(item->StringTableKey(), c.Written);
        EXPECT_EQ(item->Translations(), c.WrittenTranslations);
        TEntries entries{{u"CompanyName", u"Acme"}};
        if (c.ReadKey) entries.insert(entries.begin(), {u"A", u"a"});
        EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), c.Written, entries, c.WrittenTranslations));
    }
}

TEST(VersionBlockWrite, SetKeyValue) {
    auto item = MakeItem(Block324());
    // Found without case: renamed to the given spelling, value set, in place.
    EXPECT_EQ(item->SetKeyValue(u"productversion", u"2.0"), 1);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"FileVersion", u"3.0.0.210"}, {u"productversion", u"2.0"}}));
    // A key given an empty value stays, with the empty value.
    EXPECT_EQ(item->SetKeyValue(u"FileVersion", u""), 0);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"FileVersion", u""}, {u"productversion", u"2.0"}}));
    EXPECT_EQ(DataOf(*item),
              WriterLayout(Fixed324().ToBytes(), u"040904E4", EntriesOf(*item), {0x04E40409}, 1));
}

TEST(VersionBlockWrite, SetKeyValueWithEmptyKeyStillRewrites) {
    auto item = MakeItem(Block324());
    EXPECT_EQ(item->SetKeyValue(u"", u"value"), -1);
    EXPECT_EQ(item->KeyCount(), 2);
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4",
                                          {{u"FileVersion", u"3.0.0.210"}, {u"ProductVersion", u"1.0.0.0"}},
                                          {0x04E40409}, 1));
}

TEST(VersionBlockWrite, ChangeKey) {
    const Bytes input = Block324();
    auto item = MakeItem(input);
    item->ChangeKey(u"FileVersion", u"FileVersion");  // equal names: not even a rewrite
    EXPECT_EQ(DataOf(*item), input);

    item->ChangeKey(u"fileversion", u"Version");  // renamed, value and place kept
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"Version", u"3.0.0.210"}, {u"ProductVersion", u"1.0.0.0"}}));

    item->ChangeKey(u"Absent", u"Comments");  // absent: the new key with an empty value
    item->ChangeKey(u"Absent", u"version");   // absent, new key present: its value emptied
    EXPECT_EQ(EntriesOf(*item),
              (TEntries{{u"version", u""}, {u"ProductVersion", u"1.0.0.0"}, {u"Comments", u""}}));

    item->ChangeKey(u"Comments", u"ProductVersion");  // two entries may share a key
    EXPECT_EQ(item->KeyCount(), 3);
    EXPECT_EQ(item->IndexOf(u"ProductVersion"), 1);
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4", EntriesOf(*item), {0x04E40409}, 1));
}

TEST(VersionBlockWrite, DeleteKey) {
    auto item = MakeItem(Block324());
    // Positions come from KeyCount or IndexOf, which read the block first.
    ASSERT_EQ(item->KeyCount(), 2);
    const Bytes before = DataOf(*item);
    ExpectFailure<sw::EListError>([&] { item->DeleteKey(2); }, "List index out of bounds (2)");
    ExpectFailure<sw::EListError>([&] { item->DeleteKey(-1); }, "List index out of bounds (-1)");
    EXPECT_EQ(DataOf(*item), before);

    item->DeleteKey(0);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"ProductVersion", u"1.0.0.0"}}));
    item->DeleteKey(0);  // the last entry: the table stays, empty, with its key
    EXPECT_EQ(DataOf(*item), Build(Root(Fixed324().ToBytes(), {StringFileInfo({Table(u"040904E4", {})}),
                                                                VarFileInfo({Var({0x04E40409})}, 1)})));
    EXPECT_EQ(item->StringTableKey(), u"040904E4");
}

TEST(VersionBlockWrite, VersionEditsChangeOnlyTheirFields) {
    const Bytes input = Block324();
    auto item = MakeItem(input);
    item->SetFileVersion(0x00030000000000D2);  // the value it has
    EXPECT_EQ(DataOf(*item), input);

    item->SetFileVersion(0x0001000200030004);
    EXPECT_EQ(item->GetFileVersion(), 0x0001000200030004u);
    std::vector<std::size_t> expected;
    for (std::size_t at = 48; at < 56; ++at) {
        if (input[at] != DataOf(*item)[at]) expected.push_back(at);
    }
    EXPECT_EQ(Differences(input, DataOf(*item)), expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Get32(DataOf(*item), 48), 0x00010002u);
    EXPECT_EQ(Get32(DataOf(*item), 52), 0x00030004u);

    item->SetProductVersion(0x0002000000000001);
    EXPECT_EQ(item->GetProductVersion(), 0x0002000000000001u);
    EXPECT_EQ(item->GetFileVersion(), 0x0001000200030004u);
    EXPECT_EQ(Get32(DataOf(*item), 56), 0x00020000u);
    EXPECT_EQ(Get32(DataOf(*item), 60), 0x00000001u);
    EXPECT_EQ(DataOf(*item).size(), input.size());
    for (std::size_t at = 0; at < input.size(); ++at) {
        if (at < 48 || at >= 64) {
            EXPECT_EQ(DataOf(*item)[at], input[at]) << at;
        }
    }
}

TEST(VersionBlockWrite, FixedEditAfterKeyEditIsCarriedByLaterRewrites) {
    TNode root = Root(Fixed324().ToBytes(), {StringFileInfo({Table(u"040904E4", {Str(u"A", u"a")})})});
    Bytes block = Build(root);
    block.insert(block.end(), {0xAA, 0xBB});  // bytes after the root's wLength go with the first rewrite
    auto item = MakeItem(block);
    item->SetKeyValue(u"B", u"b");
    item->SetFileVersion(0x0004000500060007);
    EXPECT_EQ(Get32(DataOf(*item), 48), 0x00040005u);
    item->SetKeyValue(u"C", u"c");
    TFixed fixed = Fixed324();
    fixed.FileMS = 0x00040005;
    fixed.FileLS = 0x00060007;
    EXPECT_EQ(DataOf(*item),
              WriterLayout(fixed.ToBytes(), u"040904E4", {{u"A", u"a"}, {u"B", u"b"}, {u"C", u"c"}}, {}));
    EXPECT_EQ(item->GetFileVersion(), 0x0004000500060007u);
}

TEST(VersionBlockWrite, FileFlags) {
    struct TCase {
        std::uint32_t Mask, Flags;
        sw::TVersionFileFlags Set;
        std::uint32_t Written;
        sw::TVersionFileFlags ReadBack;
    };
    using sw::ffDebug, sw::ffSpecialBuild, sw::ffPreRelease;
    const TCase cases[] = {
        {0x3F, 0x20, {ffDebug}, 0x01, {ffDebug}},
        {0x01, 0x22, {ffDebug}, 0x23, {ffDebug}},
        {0x01, 0x00, {ffSpecialBuild}, 0x20, {}},
        {0x3F, 0x03, {ffDebug, ffPreRelease}, 0x03, {ffDebug, ffPreRelease}},  // unchanged
        {0x3F, 0xC0, {}, 0xC0, {}},  // no member bits to change; bits outside the six stay
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.Mask << " flags " << c.Flags);
        TFixed fixed = Fixed324();
        fixed.FlagsMask = c.Mask;
        fixed.Flags = c.Flags;
        auto item = MakeItem(Build(Root(fixed.ToBytes())));
        item->SetFileFlags(c.Set);
        EXPECT_EQ(Get32(DataOf(*item), 40 + 28), c.Written);
        EXPECT_EQ(Get32(DataOf(*item), 40 + 24), c.Mask);
        EXPECT_EQ(item->GetFileFlags(), c.ReadBack);
    }
}

TEST(VersionBlockWrite, FileFlagsMembersAndBits) {
    const std::pair<sw::TFileFlags, std::uint32_t> table[] = {
        {sw::ffDebug, 0x01},        {sw::ffInfoInferred, 0x10}, {sw::ffPatched, 0x04},
        {sw::ffPreRelease, 0x02},   {sw::ffPrivateBuild, 0x08}, {sw::ffSpecialBuild, 0x20},
    };
    for (const auto& [member, bit] : table) {
        TFixed fixed = Fixed324();
        fixed.Flags = bit | 0x100;  // a bit outside the six is dropped
        auto item = MakeItem(Build(Root(fixed.ToBytes())));
        EXPECT_EQ(item->GetFileFlags(), sw::TVersionFileFlags{member}) << bit;
        fixed.Flags = 0;
        auto cleared = MakeItem(Build(Root(fixed.ToBytes())));
        cleared->SetFileFlags({member});
        EXPECT_EQ(Get32(DataOf(*cleared), 40 + 28), bit);
    }
}

// The block is at most 65535 bytes: one byte more is refused, and the data,
// the entries and their values stay as they were.
TEST(VersionBlockWrite, BlockOverTheLengthLimitIsRefused) {
    TFixed fixed;
    auto item = MakeItem(Build(Root(fixed.ToBytes(), {StringFileInfo({Table(u"040904E4", {})})})));
    // 152 bytes before the String, 12 for its header and key "K", 2 per value character and terminator.
    const std::u16string fits(32684, u'x');
    item->SetKeyValue(u"K", fits);
    ASSERT_EQ(DataOf(*item).size(), 65534u);
    EXPECT_EQ(Get16(DataOf(*item), 0), 65534);
    const Bytes before = DataOf(*item);

    const char* const message = "Version information block too large";
    ExpectFailure<sw::Exception>([&] { item->SetKeyValue(u"k", fits + u"x"); }, message);  // changed entry
    ExpectFailure<sw::Exception>([&] { item->SetKeyValue(u"L", u""); }, message);          // added entry
    ExpectFailure<sw::Exception>([&] { item->ChangeKey(u"K", u"KKK"); }, message);         // longer key
    EXPECT_EQ(DataOf(*item), before);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"K", fits}}));
}

}  // namespace
}  // namespace swtest
