// Setting and deleting entries in the string tables a choice takes: the
// other tables, the Vars and unknown children stay byte for byte, a table
// key stays as read, nothing is written when nothing changes, and a write
// that fails leaves the item as it was.
#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/test_items.h"
#include "tests/versioninfo/version_lookup.h"
#include "versioninfo/version_info_details.h"
#include "versioninfo/version_table_key.h"

namespace swtest {
namespace {

using TChoice = sw::TVersionInfoResourceDetails::TTableChoice;

TChoice Language(std::uint32_t language) {
    return [language](const std::u16string& key) { return sw::ParseStringTableKey(key).Language == language; };
}
const TChoice kEvery = [](const std::u16string&) { return true; };

TNode Other(std::u16string key, Bytes value) {
    return TNode{std::move(key), static_cast<std::uint16_t>(value.size()), 0, std::move(value), {}, {}, {}};
}

// Two tables, the German one keyed in lower case, between an unknown child
// before and after, and a VarFileInfo with a second Var.
Bytes TwoTableBlock() {
    return Build(Root(Fixed324().ToBytes(),
                      {Other(u"Before", Utf16(u"one")),
                       StringFileInfo({Table(u"040904B0", {Str(u"CompanyName", u"Old"), Str(u"Dup", u"x"),
                                                           Str(u"Custom", u"keep"), Str(u"dup", u"y")}),
                                       Table(u"040704b0", {Str(u"companyname", u"Alt"), Str(u"Dup", u"z")})}),
                       VarFileInfo({Var({0x04B00409, 0x04B00407}), Var({1, 2}, u"Other")}),
                       Other(u"After", {1, 2, 3, 4, 5, 6})}));
}

TEST(VersionTableChoice, OnlyTheChosenTablesChange) {
    const Bytes block = TwoTableBlock();
    const std::vector<TLookupTable> before = AllTables(block);
    auto item = MakeItem(block);

    // The German table only: the entry keeps its place and takes the new
    // spelling; the table key stays lower case.
    EXPECT_TRUE(item->SetKeyValueInTables(u"CompanyName", u"Firma", Language(0x407)));
    Bytes out = DataOf(*item);
    std::vector<TLookupTable> tables = AllTables(out);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0], before[0]);
    EXPECT_EQ(tables[1], (TLookupTable{u"040704b0", {{u"CompanyName", u"Firma"}, {u"Dup", u"z"}}}));
    EXPECT_EQ(KeptStructures(out), KeptStructures(block));

    // Every table: appended where missing, and every entry of a deleted key
    // goes, whatever its case.
    EXPECT_TRUE(item->SetKeyValueInTables(u"Custom", u"neu", Language(0x407)));
    EXPECT_TRUE(item->DeleteKeyInTables(u"DUP", kEvery));
    out = DataOf(*item);
    tables = AllTables(out);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].Entries, (TEntries{{u"CompanyName", u"Old"}, {u"Custom", u"keep"}}));
    EXPECT_EQ(tables[1].Entries, (TEntries{{u"CompanyName", u"Firma"}, {u"Custom", u"neu"}}));
    EXPECT_EQ(KeptStructures(out), KeptStructures(block));

    // The model shows every table and every other child as the data holds them.
    const auto& children = item->Children();
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0].Kind, sw::TVersionChildKind::Other);
    EXPECT_EQ(children[1].Kind, sw::TVersionChildKind::StringFileInfo);
    ASSERT_EQ(children[1].Tables.size(), 2u);
    EXPECT_EQ(children[1].Tables[1].Key, u"040704b0");
    EXPECT_EQ(children[1].Tables[1].Strings.at(1)->Value(), u"neu");
    EXPECT_EQ(children[3].Bytes, KeptStructures(block).back());
    const auto fixed = item->FixedInfo();
    EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), Fixed324().ToBytes());

    // Nothing to change: nothing written.
    const Bytes settled = DataOf(*item);
    EXPECT_FALSE(item->SetKeyValueInTables(u"CompanyName", u"Old", Language(0x409)));
    EXPECT_FALSE(item->DeleteKeyInTables(u"Missing", kEvery));
    EXPECT_FALSE(item->SetKeyValueInTables(u"CompanyName", u"X", [](const std::u16string&) { return false; }));
    EXPECT_EQ(DataOf(*item), settled);

    // A block too large for its length fields is refused and the item stays
    // as it was, its view included.
    EXPECT_THROW(item->SetKeyValueInTables(u"Custom", std::u16string(40000, u'x'), kEvery), sw::Exception);
    EXPECT_EQ(DataOf(*item), settled);
    EXPECT_EQ(item->Children()[1].Tables[0].Strings.at(1)->Value(), u"keep");
    EXPECT_TRUE(item->SetKeyValueInTables(u"Other", u"v", Language(0x409)));
    EXPECT_EQ(AllTables(DataOf(*item))[0].Entries,
              (TEntries{{u"CompanyName", u"Old"}, {u"Custom", u"keep"}, {u"Other", u"v"}}));
}

TEST(VersionTableChoice, ABlockWithoutATableGetsOneOnlyWhenTheChoiceTakesItsKey) {
    const Bytes block = Build(Root(Fixed324().ToBytes()));
    struct {
        std::uint32_t Chosen;
        bool Added;
    } const cases[] = {{0x409, false}, {0x407, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Chosen);
        auto item = MakeItem(block, 0x407);
        EXPECT_EQ(item->SetKeyValueInTables(u"ProductName", u"P", Language(c.Chosen)), c.Added);
        const Bytes out = DataOf(*item);
        if (!c.Added) {
            EXPECT_EQ(out, block);
            continue;
        }
        EXPECT_EQ(AllTables(out), (std::vector<TLookupTable>{{u"040704B0", {{u"ProductName", u"P"}}}}));
        EXPECT_EQ(QueryTranslations(out), (std::vector<std::uint32_t>{0x04B00407}));
    }
}

}  // namespace
}  // namespace swtest
