/*
 * Tests turning a list of version strings into version info. SplitVersionList splits a UTF-16 list
 * into items. VersionInfoFromItems assigns exactly ten items in a fixed order to the
 * TPEVersionInfo fields, refusing other counts. CheckVersionInfoText then checks the values: each
 * must come from valid UTF-8 text, and the file version must parse. Each test runs these steps in
 * that order.
 */
#include "app/stampwright/version_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/stampwright/pe_version_info.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

using Items = std::vector<std::u16string>;

TEST(SplitVersionList, FollowsTheListRules) {
    const struct {
        std::u16string list;
        Items expected;
    } cases[] = {
        {u"", {}},
        {u"  \t", {}},
        {u"a", {u"a"}},
        {u"a,b,c", {u"a", u"b", u"c"}},
        // Blanks separate like commas; a blank run next to a comma is one separator.
        {u"a b", {u"a", u"b"}},
        {u"  a ,  b\t,\tc  ", {u"a", u"b", u"c"}},
        {u"Acme Corp,x", {u"Acme", u"Corp", u"x"}},
        // Two commas, with or without blanks between, enclose an empty item.
        {u"a,,b", {u"a", u"", u"b"}},
        {u"a, ,b", {u"a", u"", u"b"}},
        {u",a", {u"", u"a"}},
        // A final comma adds an empty item, a comma followed by blanks does not.
        {u"a,", {u"a", u""}},
        {u"a,,", {u"a", u"", u""}},
        {u"a, ", {u"a"}},
        {u",", {u"", u""}},
        // Control characters are blanks too; the text ends at U+0000.
        {u"a\x01\x1f" u"b", {u"a", u"b"}},
        {std::u16string(u"a,b\0,c", 6), {u"a", u"b"}},
        {u"\u00e9,\u4e2d", {u"\u00e9", u"\u4e2d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitVersionList(c.list), c.expected) << ToUtf8(c.list);
    }
}

TEST(VersionInfoFromItems, TakesTheTenItemsInOrder) {
    // Empty items after the tenth are harmless.
    const TPEVersionInfo ten = VersionInfoFromItems(SplitVersionList(u"Co,Desc,1.2,Int,Copy,TM,Orig,Prod,PV,Cmt,,"));
    EXPECT_EQ(ten.CompanyName, u"Co");
    EXPECT_EQ(ten.FileDescription, u"Desc");
    EXPECT_EQ(ten.FileVersion, u"1.2");
    EXPECT_EQ(ten.InternalName, u"Int");
    EXPECT_EQ(ten.LegalCopyright, u"Copy");
    EXPECT_EQ(ten.LegalTrademarks, u"TM");
    EXPECT_EQ(ten.OriginalFilename, u"Orig");
    EXPECT_EQ(ten.ProductName, u"Prod");
    EXPECT_EQ(ten.ProductVersion, u"PV");
    EXPECT_EQ(ten.Comments, u"Cmt");
    // Ten empty items clear every value on purpose.
    const TPEVersionInfo empty = VersionInfoFromItems(SplitVersionList(u",,,,,,,,,"));
    // Each entry of kPEVersionInfoFields pairs a pointer to a member with its key name, so the
    // loop checks every field without naming it.
    for (const auto& f : kPEVersionInfoFields) EXPECT_TRUE((empty.*f.Field).empty()) << ToUtf8(f.KeyName);
}

TEST(VersionInfoFromItems, RefusesTooFewItemsAndValuesAfterTheTenth) {
    // This hint is added to the end of every "more than ten" message.
    const std::string blanks = "; blanks separate items as commas do, so no value can hold a blank";
    const struct {
        std::u16string list;
        std::string message;
    } cases[] = {
        {u"1,2,3,4,5,6,7,8,9",
         "The list of version strings has 9 items, not ten; leave a value empty with two adjacent commas"},
        {u"one", "The list of version strings has 1 item, not ten; leave a value empty with two adjacent commas"},
        {u" ", "The list of version strings has 0 items, not ten; leave a value empty with two adjacent commas"},
        {u"Acme Corp,2,3,4,5,6,7,8,9,10",
         "The list of version strings has more than ten items (item 11 is \"10\")" + blanks},
        {u"1,2,3,4,5,6,7,8,9,10,,,x", "The list of version strings has more than ten items (item 13 is \"x\")" + blanks},
    };
    for (const auto& c : cases) {
        try {
            VersionInfoFromItems(SplitVersionList(c.list));
            ADD_FAILURE() << "no failure for " << ToUtf8(c.list);
        } catch (const Exception& e) {
            // The failure is a plain Exception rather than a derived class.
            EXPECT_STREQ(e.ClassName(), "Exception");
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(CheckVersionInfoText, RejectsValuesThatWereNotUtf8) {
    // The ninth value is a valid two-byte UTF-8 sequence, so the check passes.
    TPEVersionInfo info = VersionInfoFromItems(SplitVersionList(Utf16FromNative("a,b,1.0,d,e,f,g,h,\xC3\xA9,j")));
    EXPECT_NO_THROW(CheckVersionInfoText(info));
    // 0xFF never occurs in valid UTF-8, and the message names the field by its key name.
    info.ProductName = Utf16FromNative("bad\xFF");
    try {
        CheckVersionInfoText(info);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_STREQ(e.what(), "The value for ProductName is not valid UTF-8 text");
    }
}

TEST(CheckVersionInfoText, ChecksTheFileVersionBeforeAnythingIsRead) {
    // The file version "1.2.3.x" fails here already, before any file is read.
    TPEVersionInfo info = VersionInfoFromItems(SplitVersionList(u"a,b,1.2.3.x,d,e,f,g,h,i,j"));
    EXPECT_THROW(CheckVersionInfoText(info), Exception);
    info.FileVersion = u"";
    EXPECT_NO_THROW(CheckVersionInfoText(info));  // an empty one keeps the fixed version
}

}  // namespace
}  // namespace sw
