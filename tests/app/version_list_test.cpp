#include "app/version_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/pe_version_info.h"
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

TEST(VersionInfoFromItems, TakesTheFirstTenOrNothing) {
    const TPEVersionInfo nine = VersionInfoFromItems(SplitVersionList(u"1,2,3,4,5,6,7,8,9"));
    for (const auto& f : kPEVersionInfoFields) EXPECT_TRUE((nine.*f.Field).empty()) << ToUtf8(f.KeyName);

    const TPEVersionInfo twelve = VersionInfoFromItems(SplitVersionList(u"Co,Desc,1.2,Int,Copy,TM,Orig,Prod,PV,Cmt,x,y"));
    EXPECT_EQ(twelve.CompanyName, u"Co");
    EXPECT_EQ(twelve.FileDescription, u"Desc");
    EXPECT_EQ(twelve.FileVersion, u"1.2");
    EXPECT_EQ(twelve.InternalName, u"Int");
    EXPECT_EQ(twelve.LegalCopyright, u"Copy");
    EXPECT_EQ(twelve.LegalTrademarks, u"TM");
    EXPECT_EQ(twelve.OriginalFilename, u"Orig");
    EXPECT_EQ(twelve.ProductName, u"Prod");
    EXPECT_EQ(twelve.ProductVersion, u"PV");
    EXPECT_EQ(twelve.Comments, u"Cmt");
}

TEST(CheckVersionInfoText, RejectsValuesThatWereNotUtf8) {
    TPEVersionInfo info = VersionInfoFromItems(SplitVersionList(Utf16FromNative("a,b,c,d,e,f,g,h,\xC3\xA9,j")));
    EXPECT_NO_THROW(CheckVersionInfoText(info));
    info.ProductName = Utf16FromNative("bad\xFF");
    try {
        CheckVersionInfoText(info);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_STREQ(e.what(), "The value for ProductName is not valid UTF-8 text");
    }
}

}  // namespace
}  // namespace sw
