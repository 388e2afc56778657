// Encoding item lists into resource sections: the exact bytes of a worked
// example, id versus name entries, the tree's order and merging rules, the
// alignment of every region, and encode-then-decode round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/rsrc/resource_decoder.h"
#include "pe/rsrc/resource_encoder.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "raw_tree.h"

namespace sw {
namespace {

using test::kNameBit;
using test::TRawTree;

constexpr std::uint32_t kRva = 0x5000;
using ItemList = std::vector<std::unique_ptr<TResourceDetails>>;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

void AddItem(ItemList& items, const std::u16string& type, const std::u16string& name, std::uint32_t lang,
             std::int32_t codePage, const std::vector<std::uint8_t>& data) {
    auto item = ConstructDetails(DetailsClassOf<TResourceDetails>(), nullptr, static_cast<std::int32_t>(lang), name,
                                 type, static_cast<std::int32_t>(data.size()), data.data());
    item->SetCodePage(codePage);
    items.push_back(std::move(item));
}

ItemList DecodeBack(const std::vector<std::uint8_t>& section) {
    ItemList items;
    DecodeResourceSection(section, kRva, 0, nullptr, items);
    return items;
}

// Tables take 128 bytes: the root with two entries is 16 + 2*8 = 32, and each of the four
// one-entry tables is 24. Two data entries take 32 bytes. The strings take 20: each is a 2-byte
// length plus 4 UTF-16 units, 10 bytes, with no padding between them. 180 rounds up to 0xC0. Data
// 3 pads to 4 and 6 pads to 8, giving 12.
TEST(ResourceEncoder, WorkedExampleGivesTheseExactBytes) {
    ItemList items;
    AddItem(items, u"TEXT", u"MAIN", 0, 0, {'a', 'b', 'c'});
    AddItem(items, u"16", u"1", 1033, 1252, {1, 2, 3, 4, 5, 6});
    // Field order is TimeDateStamp, MajorVersion, MinorVersion, as the empty-list test confirms.
    const TResourceDirectoryHeader header{0x5EED1234, 4, 9};

    const TEncodedResourceSection encoded = EncodeResourceSection(items, kRva, header);

    EXPECT_EQ(encoded.measure.tables, 128u);
    EXPECT_EQ(encoded.measure.dataEntries, 32u);
    EXPECT_EQ(encoded.measure.strings, 20u);
    EXPECT_EQ(encoded.measure.dataStart, 0xC0u);
    EXPECT_EQ(encoded.measure.data, 12u);

    // Every table carries Characteristics 0 and the kept header words.
    auto table = [&](TRawTree& t, std::uint32_t at, std::uint16_t named, std::uint16_t ids) -> TRawTree& {
        return t.Table(at, named, ids, 0, header.MajorVersion, header.MinorVersion, header.TimeDateStamp);
    };
    // 204 bytes is the 0xC0 data start plus the 12 padded data bytes. Tables are laid out
    // depth-first: TEXT's name and language tables come before those of type 16.
    TRawTree expected(204);
    table(expected, 0x00, 1, 1).ToTable(0x00, 0, kNameBit | 0xA0, 0x20).ToTable(0x00, 1, 16, 0x50);
    table(expected, 0x20, 1, 0).ToTable(0x20, 0, kNameBit | 0xAA, 0x38);
    table(expected, 0x38, 0, 1).ToData(0x38, 0, 0, 0x80);
    table(expected, 0x50, 0, 1).ToTable(0x50, 0, 1, 0x68);
    table(expected, 0x68, 0, 1).ToData(0x68, 0, 1033, 0x90);
    // Data entry RVAs are kRva plus the block's offset in the section. The code page comes from
    // the item.
    expected.DataEntry(0x80, 0x5000 + 0xC0, 3, 0).DataEntry(0x90, 0x5000 + 0xC4, 6, 1252);
    // The strings follow the two data entries, at 0x80 + 32 = 0xA0. "MAIN" starts right after
    // TEXT's 10 bytes.
    expected.String(0xA0, u"TEXT").String(0xAA, u"MAIN");
    expected.Data(0xC0, {'a', 'b', 'c'}).Data(0xC4, {1, 2, 3, 4, 5, 6});

    EXPECT_EQ(encoded.bytes, expected.bytes);
}

TEST(ResourceEncoder, OnlyCanonicalDecimalTextsAreIds) {
    const struct {
        std::u16string text;
        bool id;
    } cases[] = {{u"16", true}, {u"0", true}, {u"2147483647", true}, {u"007", false},
                 {u"-5", false}, {u"abc", false}, {u"1a", false}, {u"\uFF11", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.text));
        EXPECT_EQ(IsResourceIdText(c.text), c.id);
    }
    // Empty text and values above 2147483647 do not return false; the conversion throws instead.
    for (const std::u16string text : {u"", u"2147483648", u"99999999999999999999"}) {
        SCOPED_TRACE(ToUtf8(text));
        try {
            IsResourceIdText(text);
            ADD_FAILURE() << "no failure";
        } catch (const EConvertError& e) {
            // The message quotes the text between doubled single quotes.
            EXPECT_EQ(std::string(e.what()), "''" + ToUtf8(text) + "'' is not a valid integer value");
        }
    }
}

// "007" has a leading zero, so it becomes a name; "16" becomes the id 16. The same texts swap
// roles on the second level.
TEST(ResourceEncoder, NameAndIdEntriesDecodeBackToTheSameTexts) {
    ItemList items;
    AddItem(items, u"007", u"16", 1, 0, {1});
    AddItem(items, u"16", u"007", 2, 0, {2});
    const TEncodedResourceSection encoded = EncodeResourceSection(items, kRva, {});

    // The root: one name entry (007) before one id entry (16).
    EXPECT_EQ(GetU16(encoded.bytes.data() + 12), 1);
    EXPECT_EQ(GetU16(encoded.bytes.data() + 14), 1);
    EXPECT_NE(GetU32(encoded.bytes.data() + 16) & kNameBit, 0u);
    EXPECT_EQ(GetU32(encoded.bytes.data() + 24), 16u);

    const ItemList back = DecodeBack(encoded.bytes);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->ResourceType(), u"007");
    EXPECT_EQ(back[0]->ResourceName(), u"16");
    EXPECT_EQ(back[1]->ResourceType(), u"16");
    EXPECT_EQ(back[1]->ResourceName(), u"007");
}

// Empty texts reach the same conversion that throws EConvertError for "". This happens even when
// an earlier item in the list is valid.
TEST(ResourceEncoder, AnEmptyTypeOrNameFailsBeforeAnythingIsWritten) {
    ItemList items;
    AddItem(items, u"10", u"", 0, 0, {1});
    EXPECT_THROW(EncodeResourceSection(items, kRva, {}), EConvertError);
    items.clear();
    AddItem(items, u"10", u"1", 0, 0, {1});
    AddItem(items, u"", u"1", 0, 0, {1});
    EXPECT_THROW(EncodeResourceSection(items, kRva, {}), EConvertError);
}

TEST(ResourceEncoder, EveryTableIsSortedAndEqualIdentitiesMergeWhateverTheListOrder) {
    ItemList items;
    AddItem(items, u"16", u"1", 1033, 1252, Bytes("first"));
    AddItem(items, u"abc", u"X", 0, 0, Bytes("lower"));
    AddItem(items, u"10", u"2", 0, 0, Bytes("ten-2"));
    AddItem(items, u"ABC", u"X", 0, 0, Bytes("upper"));
    // This item merges with the first one. The result keeps "second" as its data and 1252 as its
    // code page.
    AddItem(items, u"16", u"1", 1033, 437, Bytes("second"));  // same identity: later data, earlier code page
    AddItem(items, u"10", u"1", 0, 0, Bytes("ten-1"));
    AddItem(items, u"16", u"1", 1031, 0, Bytes("german"));
    AddItem(items, u"10", u"zeta", 0, 0, Bytes("zeta"));
    AddItem(items, u"10", u"Alpha", 0, 0, Bytes("alpha"));
    AddItem(items, u"2", u"1", 0, 0, Bytes("two"));

    // Ids sort by value, so 2, 10, 16 come out in that order, even though the text "10" sorts
    // before "2".
    const ItemList back = DecodeBack(EncodeResourceSection(items, kRva, {}).bytes);
    // Names first, ascending without regard to case (letter-case twins by
    // code unit), then ids ascending, on every level; languages ascending.
    const struct {
        std::u16string type, name;
        std::uint32_t lang;
        std::int32_t codePage;
        std::string data;
    } expected[] = {{u"ABC", u"X", 0, 0, "upper"},        {u"abc", u"X", 0, 0, "lower"},
                    {u"2", u"1", 0, 0, "two"},            {u"10", u"Alpha", 0, 0, "alpha"},
                    {u"10", u"zeta", 0, 0, "zeta"},       {u"10", u"1", 0, 0, "ten-1"},
                    {u"10", u"2", 0, 0, "ten-2"},         {u"16", u"1", 1031, 0, "german"},
                    {u"16", u"1", 1033, 1252, "second"}};
    ASSERT_EQ(back.size(), std::size(expected));
    for (std::size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i]->ResourceType(), expected[i].type);
        EXPECT_EQ(back[i]->ResourceName(), expected[i].name);
        EXPECT_EQ(back[i]->ResourceLanguage(), expected[i].lang);
        EXPECT_EQ(back[i]->CodePage(), expected[i].codePage);
        EXPECT_EQ(back[i]->RawData().Bytes(), Bytes(expected[i].data));
    }
}

// Marking a digit text as a name keeps it out of the id path. The named "0" and the id 0 stay two
// separate entries instead of merging.
TEST(ResourceEncoder, ATextOfDigitsMarkedAsANameStaysANameBesideTheSameNumber) {
    ItemList items;
    AddItem(items, u"14", u"0", 0, 0, Bytes("named"));
    items.back()->SetNameIsName(true);
    AddItem(items, u"14", u"0", 0, 0, Bytes("numbered"));
    AddItem(items, u"7", u"1", 0, 0, Bytes("named type"));
    items.back()->SetTypeIsName(true);

    const TEncodedResourceSection encoded = EncodeResourceSection(items, kRva, {});
    // The root: the type named "7" first, then id 14.
    EXPECT_EQ(GetU16(encoded.bytes.data() + 12), 1);
    EXPECT_EQ(GetU16(encoded.bytes.data() + 14), 1);
    const ItemList back = DecodeBack(encoded.bytes);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->ResourceType(), u"7");
    EXPECT_TRUE(back[0]->TypeIsName());
    EXPECT_EQ(back[0]->RawData().Bytes(), Bytes("named type"));
    EXPECT_EQ(back[1]->ResourceName(), u"0");
    EXPECT_TRUE(back[1]->NameIsName());
    EXPECT_EQ(back[1]->RawData().Bytes(), Bytes("named"));
    EXPECT_EQ(back[2]->ResourceName(), u"0");
    EXPECT_FALSE(back[2]->NameIsName());
    EXPECT_EQ(back[2]->RawData().Bytes(), Bytes("numbered"));

    // A new text is a number again.
    back[1]->SetResourceName(u"3");
    EXPECT_FALSE(back[1]->NameIsName());
}

// The four items share type 10 and get ids 1 to 4. Each id has its own language table, and the
// data entries follow in that sorted order.
TEST(ResourceEncoder, DataBlocksStartOnFourByteStepsAfterASixteenByteAlignedStart) {
    ItemList items;
    AddItem(items, u"10", u"1", 0, 0, {1, 2, 3, 4, 5});
    AddItem(items, u"10", u"2", 0, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    AddItem(items, u"10", u"3", 0, 0, {});
    AddItem(items, u"10", u"4", 0, 0, {9});
    const TEncodedResourceSection encoded = EncodeResourceSection(items, kRva, {});
    const TResourceSectionMeasure& m = encoded.measure;

    // 1 root + 1 name table + 4 language tables, 9 entries; 4 data entries.
    EXPECT_EQ(m.tables, 6 * 16u + 9 * 8u);
    EXPECT_EQ(m.dataEntries, 64u);
    // 168 + 64 = 232, and there are no strings.
    EXPECT_EQ(m.dataStart, 240u);  // 232 rounded up to 16
    EXPECT_EQ(m.data, 8u + 8u + 0u + 4u);
    ASSERT_EQ(encoded.bytes.size(), m.dataStart + m.data);

    // The blocks pad to 8, 8, 0 and 4 bytes. The empty block therefore shares offset 16 with the
    // next one.
    const std::uint32_t rvas[] = {0, 8, 16, 16};
    const std::uint32_t sizes[] = {5, 8, 0, 1};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint8_t* entry = encoded.bytes.data() + m.tables + 16 * i;
        EXPECT_EQ(GetU32(entry), kRva + m.dataStart + rvas[i]) << i;
        EXPECT_EQ(GetU32(entry + 4), sizes[i]) << i;
    }
    const std::uint8_t* data = encoded.bytes.data() + m.dataStart;
    // Padding after the 5-byte block is zero.
    EXPECT_EQ(std::vector<std::uint8_t>(data + 5, data + 8), std::vector<std::uint8_t>(3, 0));
    EXPECT_EQ(data[16], 9);
    EXPECT_EQ(std::vector<std::uint8_t>(data + 17, data + 20), std::vector<std::uint8_t>(3, 0));
    // The zero fill between the strings (none here) and the data.
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.bytes.begin() + m.tables + m.dataEntries, encoded.bytes.begin() + 240),
              std::vector<std::uint8_t>(240 - 232, 0));
}

TEST(ResourceEncoder, NoZeroFillWhenTheDirectoryEndsOnASixteenByteBoundary) {
    ItemList items;
    // The root, name and language tables each have one entry, 24 bytes apiece. "ABC" takes 2 + 3*2
    // = 8.
    AddItem(items, u"ABC", u"1", 0, 0, {7});  // D 72 + E 16 + S 8 = 96
    const TEncodedResourceSection encoded = EncodeResourceSection(items, kRva, {});
    EXPECT_EQ(encoded.measure.tables + encoded.measure.dataEntries + encoded.measure.strings, 96u);
    EXPECT_EQ(encoded.measure.dataStart, 96u);
    // 96 bytes of directory, plus the 1 data byte padded to 4.
    EXPECT_EQ(encoded.bytes.size(), 100u);
}

TEST(ResourceEncoder, NonAsciiNamesAreWrittenAsTheirExactUtf16Text) {
    // Characters outside code page 1252, one of them a surrogate pair.
    const std::u16string name = u"\u0100\u03A9\U0001F600";
    ItemList items;
    AddItem(items, u"MY\u00C4\u20AC", name, 0, 0, {1});
    const TEncodedResourceSection encoded = EncodeResourceSection(items, kRva, {});
    EXPECT_EQ(encoded.measure.strings, (2u + 2 * 4) + (2u + 2 * 4));  // lengths in UTF-16 code units

    const ItemList back = DecodeBack(encoded.bytes);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->ResourceType(), u"MY\u00C4\u20AC");
    EXPECT_EQ(back[0]->ResourceName(), name);
}

// An empty list still yields a 16-byte root table with no entries, carrying the header words.
TEST(ResourceEncoder, AnEmptyListWritesAnEmptyRootTable) {
    const TEncodedResourceSection encoded = EncodeResourceSection({}, kRva, {0xABCD, 1, 2});
    TRawTree expected;
    expected.Table(0, 0, 0, 0, 1, 2, 0xABCD);
    EXPECT_EQ(encoded.bytes, expected.bytes);
    EXPECT_TRUE(DecodeBack(encoded.bytes).empty());
}

// 0x10000 code units do not fit the 16-bit length of a directory string, whose maximum is 0xFFFF.
TEST(ResourceEncoder, NamesLongerThanADirectoryStringCanHoldAreRefused) {
    ItemList items;
    AddItem(items, u"10", std::u16string(0x10000, u'N'), 0, 0, {1});
    EXPECT_THROW(EncodeResourceSection(items, kRva, {}), EPEException);
}

}  // namespace
}  // namespace sw
