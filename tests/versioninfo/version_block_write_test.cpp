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

TEST(VersionBlockWrite, RewriteWithoutChangeOnlyClearsContainerTypes) {
    const Bytes input = Block324();
    auto item = MakeItem(input, 0x409, 0x4E4);
    EXPECT_EQ(item->SetKeyValue(u"FileVersion", u"3.0.0.210"), 0);
    const Bytes output = DataOf(*item);
    ASSERT_EQ(output.size(), input.size());
    // wType of the StringFileInfo, the table and the VarFileInfo: 1 before, 0 after.
    const std::vector<std::size_t> expected{kStringFileInfoAt + 4, kTableAt + 4, kVarFileInfoAt + 4};
    EXPECT_EQ(Differences(input, output), expected);
    for (std::size_t at : expected) {
        EXPECT_EQ(input[at], 1);
        EXPECT_EQ(output[at], 0);
    }
}

TEST(VersionBlockWrite, DefaultBlockWithOneEmptyValue) {
    std::unique_ptr<sw::TResourceDetails> owner;
    auto* item = sw::CreateNew<TVersionInfoResourceDetails>(nullptr, 0x409, u"1", owner);
    item->SetCodePage(1252);
    EXPECT_EQ(item->SetKeyValue(u"CompanyName", u""), 0);
    const Bytes b = DataOf(*item);
    ASSERT_EQ(b.size(), 186u);
    EXPECT_EQ(Get16(b, 0), 186);                  // root
    EXPECT_EQ(Get16(b, 92), 94);                  // StringFileInfo
    EXPECT_EQ(Get16(b, 128), 58);                 // table
    EXPECT_EQ(Bytes(b.begin() + 134, b.begin() + 152), Utf16(u"040904E4"));
    EXPECT_EQ(Get16(b, 152), 34);                 // String: wLength, wValueLength, wType
    EXPECT_EQ(Get16(b, 154), 1);
    EXPECT_EQ(Get16(b, 156), 1);
    EXPECT_EQ(Bytes(b.begin() + 158, b.begin() + 182), Utf16(u"CompanyName"));
    EXPECT_EQ(Get16(b, 182), 0);                  // padding
    EXPECT_EQ(Get16(b, 184), 0);                  // the empty value's terminator
    TFixed fixed;
    fixed.FileMS = fixed.ProductMS = 0x00010000;
    fixed.FileType = 0;
    EXPECT_EQ(b, WriterLayout(fixed.ToBytes(), u"040904E4", {{u"CompanyName", u""}}, {}));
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
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4", expected, {0x04E40409}));
    // The written block reads back to the same view.
    auto again = MakeItem(DataOf(*item));
    EXPECT_EQ(EntriesOf(*again), expected);
    EXPECT_EQ(again->Translations(), std::vector<std::uint32_t>{0x04E40409});
}

// A table that was read keeps its key; only a block read without a table
// takes the key from the item's language and code page.
TEST(VersionBlockWrite, StringTableKey) {
    struct TCase {
        const char* Name;
        std::optional<std::u16string> ReadKey;
        std::uint32_t Language;
        std::int32_t CodePage;
        std::u16string Written;
    };
    const TCase cases[] = {
        {"KeyKeptWhenItemCodePageIsZero", u"040904B0", 0x409, 0, u"040904B0"},
        {"KeyKeptAgainstOtherItemIdentity", u"040704B0", 0x409, 1252, u"040704B0"},
        {"LowerCaseKeyWrittenUpperCase", u"040904b0", 0x409, 0, u"040904B0"},
        {"TableCodePageZeroKept", u"04090000", 0x409, 1252, u"04090000"},
        {"NoTableTakesItemIdentity", std::nullopt, 0x409, 1252, u"040904E4"},
        {"NoTableItemCodePageZero", std::nullopt, 0x409, 0, u"04090000"},
        {"NoTableWideCodePage", std::nullopt, 0x409, 0x12345, u"040912345"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TNode> children{VarFileInfo({Var({0x04B00409})})};
        if (c.ReadKey) children.insert(children.begin(), StringFileInfo({Table(*c.ReadKey, {Str(u"A", u"a")})}));
        auto item = MakeItem(Build(Root(Fixed324().ToBytes(), children)), c.Language, c.CodePage);
        item->SetKeyValue(u"CompanyName", u"Acme");
        EXPECT_EQ(item->StringTableKey(), c.Written);
        TEntries entries{{u"CompanyName", u"Acme"}};
        if (c.ReadKey) entries.insert(entries.begin(), {u"A", u"a"});
        EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), c.Written, entries, {0x04B00409}));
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
              WriterLayout(Fixed324().ToBytes(), u"040904E4", EntriesOf(*item), {0x04E40409}));
}

TEST(VersionBlockWrite, SetKeyValueWithEmptyKeyStillRewrites) {
    auto item = MakeItem(Block324());
    EXPECT_EQ(item->SetKeyValue(u"", u"value"), -1);
    EXPECT_EQ(item->KeyCount(), 2);
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4",
                                          {{u"FileVersion", u"3.0.0.210"}, {u"ProductVersion", u"1.0.0.0"}},
                                          {0x04E40409}));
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
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4", EntriesOf(*item), {0x04E40409}));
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
    item->DeleteKey(0);  // the last entry: no StringFileInfo at all
    EXPECT_EQ(DataOf(*item), WriterLayout(Fixed324().ToBytes(), u"040904E4", {}, {0x04E40409}));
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
    std::unique_ptr<sw::TResourceDetails> owner;
    auto* item = sw::CreateNew<TVersionInfoResourceDetails>(nullptr, 0x409, u"1", owner);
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
