// Reading version blocks: the fields, entries and translations a block
// yields, the block variants the reader accepts, and the blocks it refuses.
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/test_items.h"
#include "versioninfo/version_info_details.h"

namespace swtest {
namespace {

using sw::TVersionInfoResourceDetails;

// Reads the worked block with language 0x409 and code page 0x4E4. It checks the fixed versions,
// the two String entries, and that each entry takes its language and code page from the table key
// 040904E4. It also checks the one Translation pair and that the block comes back unchanged.
TEST(VersionBlockRead, WorkedBlockOf324Bytes) {
    const Bytes block = Block324();
    ASSERT_EQ(block.size(), 324u);
    auto item = MakeItem(block, 0x409, 0x4E4);
    EXPECT_EQ(item->GetFileVersion(), 0x00030000000000D2u);
    EXPECT_EQ(item->GetProductVersion(), 0x0001000000000000u);
    EXPECT_TRUE(item->GetFileFlags().Empty());
    ASSERT_EQ(item->KeyCount(), 2);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"FileVersion", u"3.0.0.210"}, {u"ProductVersion", u"1.0.0.0"}}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(item->GetKey(i)->LangId(), 0x409);
        EXPECT_EQ(item->GetKey(i)->CodePage(), 0x4E4);
    }
    EXPECT_EQ(item->Translations(), std::vector<std::uint32_t>{0x04E40409});
    EXPECT_EQ(item->StringTableKey(), u"040904E4");
    // Reading leaves the data exactly as it was.
    EXPECT_EQ(DataOf(*item), block);
}

// The outcome expected from one block when BlockVariants reads it with item language 0x409 and
// item code page 0x4E4.
struct TReadCase {
    const char* Name;
    Bytes Block;
    TEntries Entries;
    std::vector<std::uint32_t> Translations;
    std::int32_t LangId = -1;    // expected for every entry when not -1
    std::int32_t CodePage = -1;  // likewise
};

// Builds a String node whose wValueLength is set apart from its value bytes, so a case can check
// which of the two the reader follows.
TNode StrWithLength(std::u16string key, std::uint16_t valueLength, Bytes value) {
    TNode n = Str(std::move(key), u"");
    n.ValueLength = valueLength;
    n.Value = std::move(value);
    return n;
}

// In a table key, the first four characters give the language and the next, at most four, give the
// code page, both read as hex. So "04091" gives code page 1, "04090000" falls back to the item's
// 0x4E4, and anything after the eighth character is not read. Only the last table's entries are
// shown.
std::vector<TReadCase> ReadCases() {
    const Bytes fixed = Fixed324().ToBytes();
    // Wraps a single entry in a StringFileInfo holding one table keyed 040904E4.
    const auto one = [](std::u16string key, std::u16string value) {
        return StringFileInfo({Table(u"040904E4", {Str(std::move(key), value)})});
    };
    TNode keyWithoutPadding = Str(u"Key", u"");  // 6 + 8 bytes of key, padding not counted
    keyWithoutPadding.ValueLength = 0;
    keyWithoutPadding.Value.clear();
    // With 14 bytes the node ends two bytes short of the next four-byte boundary at 16. The case
    // expects String B after it to be read all the same.
    keyWithoutPadding.Length = 14;
    // In ValueLengthInBytes, 8 covers "abc" plus its terminator as four UTF-16 units of two bytes
    // each. In ValueLengthZeroGivesEmptyValue, the value bytes are present but a length of 0
    // yields "".
    return {
        {"LowerCaseTableKey", Build(Root(fixed, {StringFileInfo({Table(u"040904b0", {Str(u"A", u"a")})})})),
         {{u"A", u"a"}}, {}, 0x409, 0x4B0},
        {"TableCodePageZeroTakesItemCodePage",
         Build(Root(fixed, {StringFileInfo({Table(u"04090000", {Str(u"A", u"a")})})})), {{u"A", u"a"}}, {}, 0x409,
         0x4E4},
        {"KeyOfFiveCharacters", Build(Root(fixed, {StringFileInfo({Table(u"04091", {Str(u"A", u"a")})})})),
         {{u"A", u"a"}}, {}, 0x409, 1},
        {"CharactersAfterTheEighthIgnored",
         Build(Root(fixed, {StringFileInfo({Table(u"040704B0zz!", {Str(u"A", u"a")})})})), {{u"A", u"a"}}, {},
         0x407, 0x4B0},
        {"TwoTablesShowTheSecond",
         Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {Str(u"A", u"1"), Str(u"B", u"2")}),
                                            Table(u"040704B0", {Str(u"C", u"3")})})})),
         {{u"C", u"3"}}, {}, 0x407, 0x4B0},
        {"VarFileInfoBeforeStringFileInfo",
         Build(Root(fixed, {VarFileInfo({Var({0x04B00409, 0x04E40407})}), one(u"A", u"a")})), {{u"A", u"a"}},
         {0x04B00409, 0x04E40407}},
        {"TranslationIsTheVarOfThatName",
         Build(Root(fixed, {VarFileInfo({Var({7}, u"Other"), Var({1, 2}), Var({3}, u"Other")})})), {}, {1, 2}},
        {"TranslationKeyWithoutCase", Build(Root(fixed, {VarFileInfo({Var({5}, u"translation")})})), {}, {5}},
        {"TranslationOfTheFirstVarFileInfo",
         Build(Root(fixed, {VarFileInfo({Var({1})}), VarFileInfo({Var({2})})})), {}, {1}},
        {"ChildKeysComparedWithoutCase",
         [&] {
             // Child keys that differ from the standard names only in letter case must still be
             // taken as StringFileInfo and VarFileInfo.
             TNode sfi = one(u"A", u"a");
             sfi.Key = u"StringFileinfo";
             TNode vfi = VarFileInfo({Var({1})});
             vfi.Key = u"VARFILEINFO";
             return Build(Root(fixed, {sfi, vfi}));
         }(),
         {{u"A", u"a"}}, {1}},
        {"UnknownChildIsSteppedOver",
         Build(Root(fixed, {TNode{u"Other", 0, 0, Utf16(u"x"), {}, {}, {}}, one(u"A", u"a"), VarFileInfo({Var({1})})})),
         {{u"A", u"a"}}, {1}},
        {"TwoStringFileInfosKeepTheLastTable",
         Build(Root(fixed, {one(u"A", u"a"), StringFileInfo({Table(u"040704B0", {Str(u"B", u"b")})})})),
         {{u"B", u"b"}}, {}, 0x407, 0x4B0},
        {"ValueLengthZeroGivesEmptyValue",
         Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {StrWithLength(u"A", 0, Utf16(u"ignored"))})})})),
         {{u"A", u""}}, {}},
        {"ValueLengthInBytes",
         Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {StrWithLength(u"A", 8, Utf16(u"abc"))})})})),
         {{u"A", u"abc"}}, {}},
        {"ValueCutAtZeroCodeUnit",
         Build(Root(fixed, {StringFileInfo({Table(
                               u"040904E4", {StrWithLength(u"A", 6, Utf16(std::u16string_view(u"ab\0cd", 5)))})})})),
         {{u"A", u"ab"}}, {}},
        {"StringLengthNotCountingKeyPadding",
         Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {keyWithoutPadding, Str(u"B", u"b")})})})),
         {{u"Key", u""}, {u"B", u"b"}}, {}},
        {"EmptyRoot", Build(Root(fixed)), {}, {}},
    };
}

// LangId and CodePage are checked only for cases that set them. Cases with no entries, such as
// EmptyRoot, skip the loop entirely.
TEST(VersionBlockRead, BlockVariants) {
    for (const TReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.Name);
        auto item = MakeItem(c.Block, 0x409, 0x4E4);
        EXPECT_EQ(EntriesOf(*item), c.Entries);
        EXPECT_EQ(item->Translations(), c.Translations);
        for (std::int32_t i = 0; i < item->KeyCount(); ++i) {
            if (c.LangId != -1) {
                EXPECT_EQ(item->GetKey(i)->LangId(), c.LangId);
            }
            if (c.CodePage != -1) {
                EXPECT_EQ(item->GetKey(i)->CodePage(), c.CodePage);
            }
        }
    }
}

// Three keys, the third equal to the first apart from case. IndexOf returns the first match, folds
// only the ASCII letters a to z, matches whole keys only, and gives -1 when nothing matches,
// including for an empty key.
TEST(VersionBlockRead, IndexOfComparesAsciiLettersWithoutCase) {
    const Bytes block = Build(Root(Fixed324().ToBytes(),
                                   {StringFileInfo({Table(u"040904E4", {Str(u"CompanyName", u"1"),
                                                                        Str(u"\u00C4rger", u"2"),
                                                                        Str(u"companyNAME", u"3")})})}));
    auto item = MakeItem(block);
    const std::pair<std::u16string, std::int32_t> cases[] = {
        {u"CompanyName", 0}, {u"companyname", 0},  // the first of two equal keys
        {u"COMPANYNAME", 0}, {u"Company", -1},    {u"CompanyNames", -1},
        {u"\u00C4rger", 1},  {u"\u00E4rger", -1},  // letters outside a to z must match exactly
        {u"", -1},
    };
    for (const auto& [key, index] : cases) EXPECT_EQ(item->IndexOf(key), index) << sw::ToUtf8(key);
}

// The worked block has two entries, so both 2 and -1 lie outside the list. The message carries the
// index as asked.
TEST(VersionBlockRead, GetKeyOutsideTheList) {
    auto item = MakeItem(Block324());
    ExpectFailure<sw::EListError>([&] { item->GetKey(2); }, "List index out of bounds (2)");
    ExpectFailure<sw::EListError>([&] { item->GetKey(-1); }, "List index out of bounds (-1)");
}

// Each half of the key is converted with a "$" in front, and the message quotes the half that
// failed. "0409" fails on its empty code-page half, and "+409" shows that a sign is refused.
TEST(VersionBlockRead, TableKeyThatIsNoHexNumber) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"04G904B0", "''$04G9'' is not a valid integer value"},
        {u"040904X0", "''$04X0'' is not a valid integer value"},
        {u"0409", "''$'' is not a valid integer value"},
        {u"", "''$'' is not a valid integer value"},
        {u"+40904B0", "''$+409'' is not a valid integer value"},
    };
    // Each key gets its own block. The conversion error only surfaces when the entries are first
    // read through KeyCount.
    for (const auto& [key, message] : cases) {
        SCOPED_TRACE(sw::ToUtf8(key));
        auto item = MakeItem(Build(Root(Fixed324().ToBytes(), {StringFileInfo({Table(key, {Str(u"A", u"a")})})})));
        ExpectFailure<sw::EConvertError>([&] { item->KeyCount(); }, message);
    }
}

// 0xFEEF04BC is one below the VS_FIXEDFILEINFO signature 0xFEEF04BD.
TEST(VersionBlockRead, BadSignatureFailsOnFirstReadNotOnCreation) {
    TFixed fixed = Fixed324();
    fixed.Signature = 0xFEEF04BC;
    const Bytes block = Build(Root(fixed.ToBytes(), {StringFileInfo({Table(u"040904E4", {Str(u"A", u"a")})})}));
    auto item = MakeItem(block);  // the factory builds it without looking
    ASSERT_NE(item, nullptr);
    // The refusal comes from reading the fixed information as well as from reading the entries.
    ExpectInvalidBlock([&] { item->GetFileVersion(); });
    ExpectInvalidBlock([&] { item->KeyCount(); });
}

// Each block here breaks one layout rule the reader must refuse. The name says which rule.
std::vector<std::pair<const char*, Bytes>> MalformedBlocks() {
    const Bytes fixed = Fixed324().ToBytes();
    std::vector<std::pair<const char*, Bytes>> out;
    out.emplace_back("Empty", Bytes{});
    out.emplace_back("HeaderCutShort", Bytes{0x5C, 0x00, 0x34, 0x00});
    {
        Bytes b = Block324();
        b[0] = 0x90;  // wLength 400 in 324 bytes
        b[1] = 0x01;
        out.emplace_back("RootLengthPastTheData", b);
    }
    {
        // The root key "VS_VERSION_INFO" is written without its zero terminator.
        TNode root = Root({});
        root.KeyTerminator = false;
        out.emplace_back("RootKeyWithoutTerminator", Build(root));
    }
    out.emplace_back("FixedInfoCutShort", [&] {
        TNode root = Root(Bytes(fixed.begin(), fixed.begin() + 20));
        // Only 20 bytes of fixed information are present, while the header claims the full 52.
        root.ValueLength = 52;
        return Build(root);
    }());
    out.emplace_back("FixedInfoPastTheRoot", [&] {
        TNode root = Root(fixed);
        // The fixed information ends at byte 92: 6 bytes of header, then 32 for the key and its
        // terminator, 2 of padding and 52 of fixed information. A root length of 60 cuts it off.
        root.Length = 60;
        return Build(root);
    }());
    out.emplace_back("FixedInfoLengthPastTheRoot", [&] {
        // The children after it would go unread and be lost on the next write.
        TNode root = Root(fixed, {StringFileInfo({Table(u"040904E4", {Str(u"A", u"a")})})});
        // 0x400 = 1024 bytes, far beyond the root.
        root.ValueLength = 0x400;
        return Build(root);
    }());
    out.emplace_back("ChildLengthZero", [&] {
        TNode sfi = StringFileInfo({Table(u"040904E4", {Str(u"A", u"a")})});
        // A child length of zero cannot step the walk on to the next child.
        sfi.Length = 0;
        return Build(Root(fixed, {sfi}));
    }());
    out.emplace_back("ChildShorterThanItsKey", [&] {
        TNode sfi = StringFileInfo({Table(u"040904E4", {Str(u"A", u"a")})});
        // Eight bytes cannot even hold the 6-byte header plus the 30 bytes of "StringFileInfo" and
        // its terminator.
        sfi.Length = 8;
        return Build(Root(fixed, {sfi}));
    }());
    out.emplace_back("ChildPastTheRoot", [&] {
        TNode sfi = StringFileInfo({Table(u"040904E4", {Str(u"A", u"a")})});
        sfi.Length = 200;
        return Build(Root(fixed, {sfi}));
    }());
    out.emplace_back("StringPastItsTable", [&] {
        TNode str = Str(u"A", u"a");
        str.Length = 100;
        return Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {str})})}));
    }());
    out.emplace_back("ValueWithoutTerminator", [&] {
        TNode str = Str(u"A", u"");
        str.Value = Utf16(u"abc", false);
        return Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {str})})}));
    }());
    out.emplace_back("ValueLengthWithoutValue", [&] {
        // The wValueLength that Str gave is kept, but the value bytes behind it are removed.
        TNode str = Str(u"Key", u"");
        str.Value.clear();
        return Build(Root(fixed, {StringFileInfo({Table(u"040904E4", {str})})}));
    }());
    out.emplace_back("HeaderCutShortInsideTable", [&] {
        TNode table = Table(u"040904E4", {Str(u"A", u"a")});
        // Four zero bytes after the table's children are too few for a 6-byte header.
        table.Trailing = {0, 0, 0, 0};
        return Build(Root(fixed, {StringFileInfo({table})}));
    }());
    out.emplace_back("UnknownChildPastTheRoot", [&] {
        TNode other{u"Other", 0, 0, Utf16(u"x"), {}, {}, {}};
        other.Length = 300;
        return Build(Root(fixed, {other}));
    }());
    out.emplace_back("OtherVarPastItsVarFileInfo", [&] {
        TNode var = Var({1}, u"Other");
        var.Length = 200;
        return Build(Root(fixed, {VarFileInfo({var})}));
    }());
    out.emplace_back("TranslationCutShort", [&] {
        TNode var = Var({0x04B00409});
        // Translation pairs are 4 bytes each, so a 6-byte value leaves half a pair.
        var.Value.resize(6);
        return Build(Root(fixed, {VarFileInfo({var})}));
    }());
    return out;
}

// The factory accepts every one of these blocks. The refusal must come at the first read.
TEST(VersionBlockRead, MalformedBlocksAreRefused) {
    for (const auto& [name, block] : MalformedBlocks()) {
        SCOPED_TRACE(name);
        auto item = MakeItem(block);
        ASSERT_NE(item, nullptr);
        ExpectInvalidBlock([&] { item->KeyCount(); });
    }
}

// Every single-byte change and every cut of a valid block either reads or
// fails with one of the system's failures; what reads is written, and the
// written block reads back to the same view and writes the same bytes.
TEST(VersionBlockRead, DamagedBlocksReadOrFailCleanly) {
    const Bytes good = Block324();
    std::vector<Bytes> damaged;
    // 324 cuts, from 0 to 323 bytes, plus 324 positions times 4 byte values, make 1620 blocks in
    // all.
    for (std::size_t cut = 0; cut < good.size(); ++cut) damaged.emplace_back(good.begin(), good.begin() + cut);
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
            Bytes b = good;
            b[at] = v;
            damaged.push_back(std::move(b));
        }
    }
    int read = 0, refused = 0;
    for (const Bytes& block : damaged) {
        auto item = MakeItem(block);
        // Only sw::Exception counts as a refusal. Any other exception leaves the loop and fails
        // the test.
        try {
            const TEntries entries = EntriesOf(*item);
            const std::vector<std::uint32_t> translations = item->Translations();
            ++read;
            // Setting Extra forces a rewrite. Rereading and repeating the same change must then
            // give identical bytes, so the writer is checked for being stable on its own output.
            item->SetKeyValue(u"Extra", u"x");
            const Bytes written = DataOf(*item);
            auto again = MakeItem(written);
            EXPECT_EQ(again->GetFileVersion(), item->GetFileVersion());
            EXPECT_EQ(EntriesOf(*again), EntriesOf(*item));
            EXPECT_EQ(again->Translations(), translations);
            again->SetKeyValue(u"Extra", u"x");
            EXPECT_EQ(DataOf(*again), written);
        } catch (const sw::Exception&) {
            ++refused;
        }
    }
    // Both outcomes occur, so the sweep exercises the reader and the writer.
    EXPECT_GT(read, 0);
    // Both counters must be above zero, so a reader that refused everything would fail here as
    // well.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace swtest
