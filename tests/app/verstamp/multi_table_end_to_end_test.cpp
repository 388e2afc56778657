// `verstamp set` on a version block with two string tables (one keyed in
// lower case), a second Var and unknown children, planted in a copy of
// hello.exe: every table is stamped, or only those of --lang, and every
// other child comes back byte for byte.
#include <gtest/gtest.h>

#include <optional>

#include "app/verstamp/version_resources.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/stream.h"
#include "platform/unicode.h"
#include "tests/app/verstamp/verstamp_run.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/version_lookup.h"
#include "versioninfo/version_info_details.h"

namespace sw::test {
namespace {

using Block = std::vector<std::uint8_t>;
using swtest::AllTables;
using swtest::KeptStructures;
using swtest::TEntries;

// Builds a block holding two string tables, one with the lower-case key 040704b0, and a second Var
// named Other. The helper other makes an unknown child from a key and raw value bytes, passing the
// value's size cut to 16 bits. The first table holds both "Dup" and "dup".
Block TwoTableBlock() {
    using namespace swtest;
    const auto other = [](std::u16string key, Block value) {
        return TNode{std::move(key), static_cast<std::uint16_t>(value.size()), 0, std::move(value), {}, {}, {}};
    };
    return Build(Root(Fixed324().ToBytes(),
                      {other(u"Before", Utf16(u"one")),
                       StringFileInfo({Table(u"040904B0", {Str(u"CompanyName", u"Old"), Str(u"Dup", u"x"),
                                                           Str(u"Custom", u"keep"), Str(u"dup", u"y")}),
                                       Table(u"040704b0", {Str(u"companyname", u"Alt"), Str(u"Sonder", u"bleibt")})}),
                       VarFileInfo({Var({0x04B00409, 0x04B00407}), Var({1, 2}, u"Other")}),
                       other(u"After", {1, 2, 3, 4, 5, 6})}));
}

// The fixture copies hello.exe and swaps a hand-built block into its version resource, so the
// stamper meets structures that no real fixture has.
class MultiTableRun : public VerstampRun {
protected:
    // A copy of hello.exe whose version resource holds the given block in
    // the given language.
    void Plant(const std::string& Name, const Block& VersionBlock, std::uint16_t Language = 0x0409) {
        // Every call starts from a fresh copy, so a case never sees an earlier case's stamp.
        Copy("hello.exe", Name);
        TPEResourceModule module;
        module.LoadFromFile(Utf16FromNative((fDir / Name).string()));
        const auto items = VersionItems(module);
        // hello.exe must hold exactly one version resource; otherwise it is unclear which one gets
        // the block.
        ASSERT_EQ(items.size(), 1u);
        TMemoryStream data;
        data.Assign(VersionBlock.data(), VersionBlock.size());
        items[0]->ChangeData(data);
        items[0]->SetResourceLanguage(Language);
        // No backup file is left next to the planted copy.
        module.SetKeepBackup(false);
        module.SaveToFile(Utf16FromNative((fDir / Name).string()));
        // Reading the block back confirms it went in unchanged. Later comparisons against planted
        // would mean nothing otherwise.
        ASSERT_EQ(VersionBlockOf(Name), VersionBlock);
    }

    // Returns an empty block unless exactly one version resource is found. The comparisons that
    // follow then fail instead of indexing past the end.
    Block VersionBlockOf(const std::string& Name) {
        TPEResourceModule module;
        module.LoadFromFile(Utf16FromNative((fDir / Name).string()));
        const auto items = VersionItems(module);
        if (items.size() != 1) return {};
        return items[0]->RawData().Bytes();
    }
};

TEST_F(MultiTableRun, EveryTableIsStampedAndEveryOtherChildKept) {
    const Block planted = TwoTableBlock();
    Plant("multi.exe", planted);
    // --delete-string dup removes both "Dup" and "dup", so deletion matches keys without regard to
    // case.
    const std::vector<std::string> args{"set", "-s", "CompanyName=Acme Corp", "--delete-string", "dup",
                                        "--file-version", "2.1", "multi.exe"};
    const TProcessResult r = Run(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // A successful run prints nothing on either stream.
    EXPECT_EQ(r.Out + r.Err, "");

    const Block stamped = VersionBlockOf("multi.exe");
    const auto tables = AllTables(stamped);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].Key, u"040904B0");
    EXPECT_EQ(tables[0].Entries,
              (TEntries{{u"CompanyName", u"Acme Corp"}, {u"Custom", u"keep"}, {u"FileVersion", u"2.1"}}));
    // The lower-case key stays as read; the entry takes the canonical spelling in its place.
    EXPECT_EQ(tables[1].Key, u"040704b0");
    // "companyname" becomes "CompanyName" and stays first. "Sonder" is kept.
    EXPECT_EQ(tables[1].Entries,
              (TEntries{{u"CompanyName", u"Acme Corp"}, {u"Sonder", u"bleibt"}, {u"FileVersion", u"2.1"}}));
    // Everything KeptStructures collects from the block must match the planted one: the Before and
    // After children, the two Vars and the rest.
    EXPECT_EQ(KeptStructures(stamped), KeptStructures(planted));
    // The fixed version is padded with zeros, while the string keeps "2.1".
    EXPECT_EQ(Fixed("multi.exe", "file_version"), "2.1.0.0");
    EXPECT_EQ(ShowJson("multi.exe").at("files").at(0).at("version_resources").at(0).at("string_tables").size(), 2u);

    // The same set again changes nothing; --check agrees.
    const std::string file = Bytes("multi.exe");
    // A second identical run must leave the bytes as they are.
    EXPECT_EQ(Run(args).ExitCode, 0);
    EXPECT_TRUE(Bytes("multi.exe") == file);
    std::vector<std::string> check = args;
    // --check goes in right after "set". Exit code 0 means there is no difference left.
    check.insert(check.begin() + 1, "--check");
    EXPECT_EQ(Run(check).ExitCode, 0);
}

TEST_F(MultiTableRun, LangStampsOnlyTheTablesOfThatLanguage) {
    const Block planted = TwoTableBlock();
    const auto before = AllTables(planted);
    struct {
        std::uint16_t Resource;
        const char* Lang;
        // Cases in order: "0x409" matches table 0 (040904B0). "1031" is decimal for 0x0407 and
        // matches table 1 in a resource of that language. "0x407" still matches table 1 through
        // its key, even in a 0x0409 resource. "0x40C" matches nothing and is refused.
        std::optional<std::size_t> Stamped;  // none: refused, the file untouched
    } const cases[] = {{0x0409, "0x409", 0},
                       {0x0407, "1031", 1},
                       {0x0409, "0x407", 1},  // a table of that language in a resource of another
                       {0x0409, "0x40C", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lang);
        // Each case plants the block afresh, in the case's resource language.
        Plant("multi.exe", planted, c.Resource);
        const std::string file = Bytes("multi.exe");
        const TProcessResult r = Run({"set", "--lang", c.Lang, "-s", "ProductName=Only this", "multi.exe"});
        if (!c.Stamped) {
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_TRUE(Bytes("multi.exe") == file);
            continue;
        }
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        const Block out = VersionBlockOf("multi.exe");
        const auto tables = AllTables(out);
        ASSERT_EQ(tables.size(), 2u);
        for (std::size_t t = 0; t < 2; ++t) {
            TEntries expected = before[t].Entries;
            // ProductName is in neither table, so it is appended only to the stamped table. The
            // other table must come out exactly as planted.
            if (t == *c.Stamped) expected.emplace_back(u"ProductName", u"Only this");
            EXPECT_EQ(tables[t].Key, before[t].Key);
            EXPECT_EQ(tables[t].Entries, expected);
        }
        EXPECT_EQ(KeptStructures(out), KeptStructures(planted));
    }
}

}  // namespace
}  // namespace sw::test
