// Decoding resource directory trees written by hand: identities, data and
// attributes of the items, unusual but valid layouts, and malformed trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/rsrc/resource_decoder.h"
#include "platform/exceptions.h"
#include "raw_tree.h"
#include "resources/details_registry.h"
#include "resources/resource_module.h"
#include "stand_in_details.h"

namespace sw {
namespace {

using test::kNameBit;
using test::TRawTree;

constexpr std::uint32_t kRva = 0x5000;

using ItemList = std::vector<std::unique_ptr<TResourceDetails>>;

ItemList Decode(const std::vector<std::uint8_t>& section, std::uint32_t root = 0, TResourceModule* parent = nullptr) {
    ItemList items;
    DecodeResourceSection(section, kRva, root, parent, items);
    return items;
}

std::vector<std::uint8_t> Bytes(const TResourceDetails& item) { return item.RawData().Bytes(); }
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Two types: the named type MYDATA with a name outside code page 1252, and
// type 16 / name 1 with two languages stored in the order 1033, 1031.
// Everything is placed relative to `base`, the offset of the root table.
TRawTree TwoTypeTree(std::uint32_t base, std::vector<std::uint8_t> prefix = {}) {
    TRawTree t;
    t.Data(0, prefix);
    const std::uint32_t root = base, myNames = base + 0x20, myLangs = base + 0x38, vNames = base + 0x50,
                        vLangs = base + 0x68;
    const std::uint32_t de1 = base + 0x88, de2 = base + 0x98, de3 = base + 0xA8, sType = base + 0xB8,
                        sName = base + 0xC8;
    t.Table(root, 1, 1, 0, 0, 0, 0x11223344)
        .ToTable(root, 0, kNameBit | (sType - base), myNames - base)
        .ToTable(root, 1, 16, vNames - base);
    t.Table(myNames, 1, 0).ToTable(myNames, 0, kNameBit | (sName - base), myLangs - base);
    t.Table(myLangs, 0, 1, 0x77, 2, 3).ToData(myLangs, 0, 1033, de1 - base);
    t.Table(vNames, 0, 1).ToTable(vNames, 0, 1, vLangs - base);
    t.Table(vLangs, 0, 2).ToData(vLangs, 0, 1033, de2 - base).ToData(vLangs, 1, 1031, de3 - base);
    t.String(sType, u"MYDATA").String(sName, u"D\u0100T\u03A9");
    const std::uint32_t data = base + 0xE0;
    t.Data(data, Bytes("abc")).Data(data + 4, Bytes("version-en")).Data(data + 16, Bytes("version-de!"));
    t.DataEntry(de1, kRva + data, 3, 0);
    t.DataEntry(de2, kRva + data + 4, 10, 1252);
    t.DataEntry(de3, kRva + data + 16, 11, 0);
    return t;
}

void ExpectTwoTypeItems(const ItemList& items, TResourceModule* parent) {
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->ResourceType(), u"MYDATA");
    EXPECT_EQ(items[0]->ResourceName(), u"D\u0100T\u03A9");  // exact UTF-16, no replacement characters
    EXPECT_EQ(items[0]->ResourceLanguage(), 1033u);
    EXPECT_EQ(Bytes(*items[0]), Bytes("abc"));
    EXPECT_EQ(items[0]->Characteristics(), 0x77u);
    EXPECT_EQ(items[0]->DataVersion(), 0x00020003u);
    EXPECT_EQ(items[0]->Parent(), parent);

    EXPECT_EQ(items[1]->ResourceType(), u"16");
    EXPECT_EQ(items[1]->ResourceName(), u"1");
    EXPECT_EQ(items[1]->ResourceLanguage(), 1033u);
    EXPECT_EQ(items[1]->CodePage(), 1252);
    EXPECT_EQ(Bytes(*items[1]), Bytes("version-en"));
    EXPECT_EQ(items[1]->Characteristics(), 0u);
    EXPECT_EQ(items[1]->DataVersion(), 0u);

    // Stored order, not sorted; code page 0 from the data entry wins over the
    // language's default code page.
    EXPECT_EQ(items[2]->ResourceLanguage(), 1031u);
    EXPECT_EQ(items[2]->CodePage(), 0);
    EXPECT_EQ(Bytes(*items[2]), Bytes("version-de!"));
}

TEST(ResourceDecoder, ItemsFollowTheTreeDepthFirstWithIdentityDataAndAttributes) {
    TResourceModule parent;
    ExpectTwoTypeItems(Decode(TwoTypeTree(0).bytes, 0, &parent), &parent);
}

TEST(ResourceDecoder, OffsetsCountFromTheRootTableWhenItDoesNotStartTheSection) {
    // Other data fills the first 0x40 bytes of the section.
    const std::vector<std::uint8_t> prefix(0x40, 0xCC);
    ExpectTwoTypeItems(Decode(TwoTypeTree(0x40, prefix).bytes, 0x40), nullptr);
}

TEST(ResourceDecoder, ItemsAreMadeByTheClassRegisteredForTheirType) {
    TDetailsClassRegistrar registrar(DetailsClassOf<test::TStandInVersionDetails>());
    const ItemList items = Decode(TwoTypeTree(0).bytes);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(dynamic_cast<test::TStandInVersionDetails*>(items[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<test::TStandInVersionDetails*>(items[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<test::TStandInVersionDetails*>(items[2].get()), nullptr);
}

TEST(ResourceDecoder, EmptyRootTableAndEmptyDataGiveNoItemAndAnEmptyItem) {
    EXPECT_TRUE(Decode(TRawTree().Table(0, 0, 0).bytes).empty());

    // Size 0: an empty item, whatever the RVA says.
    TRawTree t;
    t.Table(0, 0, 1).ToTable(0, 0, 10, 0x18).Table(0x18, 0, 1).ToTable(0x18, 0, 1, 0x30);
    t.Table(0x30, 0, 1).ToData(0x30, 0, 0, 0x48).DataEntry(0x48, 0xFFFFFFF0, 0);
    const ItemList items = Decode(t.bytes);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->RawData().ByteSize(), 0u);
    EXPECT_EQ(items[0]->ResourceType(), u"10");
}

TEST(ResourceDecoder, EachPathCarriesItsOwnIdentityAboveAndBelowTheLanguageLevel) {
    // type 1 -> name 9 -> lang 1033 -> a fourth-level table -> data "deep"
    //        -> name 8 -> data "name level"        (no language level)
    // type 2 -> data "type level"                  (no name, no language)
    TRawTree t;
    t.Table(0x00, 0, 2).ToTable(0x00, 0, 1, 0x20).ToData(0x00, 1, 2, 0xB0);
    t.Table(0x20, 0, 2).ToTable(0x20, 0, 9, 0x40).ToData(0x20, 1, 8, 0xA0);
    t.Table(0x40, 0, 1).ToTable(0x40, 0, 1033, 0x58);
    t.Table(0x58, 0, 1).ToData(0x58, 0, 77, 0x90);
    t.DataEntry(0x90, kRva + 0xC0, 4).DataEntry(0xA0, kRva + 0xC4, 10).DataEntry(0xB0, kRva + 0xD0, 10);
    t.Data(0xC0, Bytes("deep")).Data(0xC4, Bytes("name level")).Data(0xD0, Bytes("type level"));

    const ItemList items = Decode(t.bytes);
    ASSERT_EQ(items.size(), 3u);
    struct Expected {
        std::u16string type, name;
        std::uint32_t lang;
        std::string data;
    };
    const Expected expected[] = {
        {u"1", u"9", 1033, "deep"}, {u"1", u"8", 0, "name level"}, {u"2", u"", 0, "type level"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i]->ResourceType(), expected[i].type);
        EXPECT_EQ(items[i]->ResourceName(), expected[i].name);
        EXPECT_EQ(items[i]->ResourceLanguage(), expected[i].lang);
        EXPECT_EQ(Bytes(*items[i]), Bytes(expected[i].data));
    }
}

TEST(ResourceDecoder, NameEntryOnTheLanguageLevelIsRefusedKeepingEarlierItems) {
    // type 10 / name 1 / language 0, then type 11 / name 1 / a named language.
    TRawTree t;
    t.Table(0x00, 0, 2).ToTable(0x00, 0, 10, 0x20).ToTable(0x00, 1, 11, 0x50);
    t.Table(0x20, 0, 1).ToTable(0x20, 0, 1, 0x38);
    t.Table(0x38, 0, 1).ToData(0x38, 0, 0, 0x80);
    t.Table(0x50, 0, 1).ToTable(0x50, 0, 1, 0x68);
    t.Table(0x68, 1, 0).ToData(0x68, 0, kNameBit | 0xA0, 0x80);
    t.DataEntry(0x80, kRva + 0x90, 1).Data(0x90, {1}).String(0xA0, u"EN");

    ItemList items;
    try {
        DecodeResourceSection(t.bytes, kRva, 0, nullptr, items);
        FAIL() << "no failure";
    } catch (const EPEException& e) {
        EXPECT_STREQ(e.what(), "Unsupported non-integer language ID in resource");
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->ResourceType(), u"10");
}

struct MalformedCase {
    const char* what;
    TRawTree tree;
    std::uint32_t root;
    const char* message;  // a part of the failure message
};

// type 10 / name 1 / lang 0 -> data entry at 0x48; tables at 0, 0x18, 0x30.
TRawTree OneItem(std::uint32_t dataRva, std::uint32_t size) {
    TRawTree t(0x80);
    t.Table(0x00, 0, 1).ToTable(0x00, 0, 10, 0x18);
    t.Table(0x18, 0, 1).ToTable(0x18, 0, 1, 0x30);
    t.Table(0x30, 0, 1).ToData(0x30, 0, 0, 0x48).DataEntry(0x48, dataRva, size);
    return t;
}

std::vector<MalformedCase> MalformedCases() {
    std::vector<MalformedCase> cases;
    cases.push_back({"section shorter than a table", TRawTree(8), 0, "Resource directory table lies outside"});
    cases.push_back({"root offset past the end", OneItem(kRva + 0x60, 4), 0x7C, "Resource directory table lies outside"});
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.Table(0x30, 0, 0xFFFF);  // 65535 entries claimed in a 128-byte section
        cases.push_back({"entry count past the end", t, 0, "Resource directory entry block lies outside"});
    }
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.ToTable(0x18, 0, 1, 0x7FFFFFF0);
        cases.push_back({"subtable offset past the end", t, 0, "Resource directory table lies outside"});
    }
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.Table(0x00, 1, 0).ToTable(0x00, 0, kNameBit | 0x7F, 0x18);
        cases.push_back({"string offset past the end", t, 0, "Counted string length lies outside"});
    }
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.Table(0x00, 1, 0).ToTable(0x00, 0, kNameBit | 0x70, 0x18).U16(0x70, 40);
        cases.push_back({"string running past the end", t, 0, "Counted string lies outside"});
    }
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.ToData(0x30, 0, 0, 0x78);
        cases.push_back({"data entry past the end", t, 0, "Resource data entry lies outside"});
    }
    cases.push_back({"data block past the end", OneItem(kRva + 0x70, 0x11), 0, "Resource data lies outside"});
    cases.push_back({"data block far past the end", OneItem(0xFFFFFFFF, 0xFFFFFFFF), 0, "Resource data lies outside"});
    cases.push_back({"data block before the section", OneItem(kRva - 4, 8), 0, "lies before the resource section"});
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.ToTable(0x00, 0, 10, 0x00);
        cases.push_back({"table pointing at itself", t, 0, "reached more than once"});
    }
    {
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.ToTable(0x30, 0, 0, 0x00);
        cases.push_back({"language table pointing back at the root", t, 0, "reached more than once"});
    }
    {
        // Two types sharing one name table: a tree of k tables sharing their
        // children would otherwise yield k^depth items.
        TRawTree t = OneItem(kRva + 0x60, 4);
        t.Table(0x00, 0, 2).ToTable(0x00, 0, 10, 0x60).ToTable(0x00, 1, 11, 0x60);
        t.Table(0x60, 0, 1).ToTable(0x60, 0, 1, 0x30);
        cases.push_back({"subtree shared by two entries", t, 0, "reached more than once"});
    }
    {
        // A chain of 20 tables, each leading to the next.
        TRawTree t;
        for (std::uint32_t i = 0; i < 20; ++i) t.Table(24 * i, 0, 1).ToTable(24 * i, 0, i, 24 * (i + 1));
        t.Table(24 * 20, 0, 0);
        cases.push_back({"nesting 20 levels deep", t, 0, "nests deeper than 16 levels"});
    }
    {
        // Three languages all using one data entry whose block is half the
        // section: more data than the section holds.
        TRawTree t = OneItem(kRva + 0x40, 0x40);
        t.Table(0x30, 0, 3).ToData(0x30, 0, 0, 0x58).ToData(0x30, 1, 1, 0x58).ToData(0x30, 2, 2, 0x58);
        t.DataEntry(0x58, kRva + 0x40, 0x40);
        cases.push_back({"data reused beyond the section's size", t, 0, "adds up to more bytes"});
    }
    {
        // Four types, each leading to its own table; the tables lie 8 bytes
        // apart and overlap. Every 8-byte slot of their run is a name entry
        // (the empty string at offset 0) leading to the empty data entry at
        // 0x30 and, read as a table header's second half, says "0x30 name
        // entries": 192 items from a 496-byte section unless the overlap
        // is noticed.
        TRawTree t(0x1F0);
        t.Table(0x00, 0, 4);
        for (std::uint32_t i = 0; i < 4; ++i) t.ToTable(0x00, i, 10 + i, 0x40 + 8 * i);
        t.DataEntry(0x30, kRva, 0);
        for (std::uint32_t at = 0x40; at < 0x1F0; at += 8) t.U32(at, kNameBit).U32(at + 4, 0x30);
        cases.push_back({"overlapping tables", t, 0, "add up to more bytes than the resource section holds"});
    }
    {
        // Eight names that all use one 40-character string: each entry would
        // copy it.
        TRawTree t(0xD0);
        t.Table(0x00, 0, 1).ToTable(0x00, 0, 10, 0x18);
        t.Table(0x18, 8, 0);
        for (std::uint32_t i = 0; i < 8; ++i) t.ToData(0x18, i, kNameBit | 0x78, 0x68);
        t.DataEntry(0x68, kRva, 0).String(0x78, std::u16string(40, u'n'));
        cases.push_back({"one name shared by many entries", t, 0, "they overlap or are read more than once"});
    }
    {
        // A 1000-character type name read once, and 20 items under it that
        // share one empty data entry: each item keeps its own copy of the
        // type's text, ten times the section's size in all.
        TRawTree t(0xA40);
        t.Table(0x00, 1, 0).ToTable(0x00, 0, kNameBit | 0x100, 0x18);
        t.Table(0x18, 0, 20);
        for (std::uint32_t i = 0; i < 20; ++i) t.ToData(0x18, i, i, 0xD0);
        t.DataEntry(0xD0, kRva, 0).String(0x100, std::u16string(1000, u't'));
        cases.push_back({"a long type name copied into many items", t, 0, "type and name texts add up"});
    }
    return cases;
}

TEST(ResourceDecoder, MalformedTreesAreRefusedWithAClearMessage) {
    for (const MalformedCase& c : MalformedCases()) {
        SCOPED_TRACE(c.what);
        ItemList items;
        try {
            DecodeResourceSection(c.tree.bytes, kRva, c.root, nullptr, items);
            ADD_FAILURE() << "no failure";
        } catch (const EPEException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ResourceDecoder, TheWellFormedBaseOfTheMalformedCasesDecodes) {
    // So that each malformed case fails for the one fault it adds.
    const ItemList items = Decode(OneItem(kRva + 0x60, 4).bytes);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->ResourceType(), u"10");
    EXPECT_EQ(items[0]->RawData().ByteSize(), 4u);
}

}  // namespace
}  // namespace sw
