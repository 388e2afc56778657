#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace sw {
namespace {

TEST(CodePage, ConvertsBothWaysWithReplacement) {
    EXPECT_EQ(GetACP(), 1252);
    EXPECT_EQ(WideToAnsi(u"Gr\u00F6\u00DFe \u20AC"), "Gr\xF6\xDF" "e \x80");
    EXPECT_EQ(AnsiToWide("Gr\xF6\xDF" "e \x80"), u"Gr\u00F6\u00DFe \u20AC");
    // Characters the code page lacks become '?', one per character, pairs included.
    EXPECT_EQ(WideToAnsi(u"a\u4E2D\U0001F600b"), "a??b");
    EXPECT_EQ(WideToAnsi(u"a\xD800" u"b"), "a?b");  // a lone surrogate
    // Other code pages, given explicitly.
    EXPECT_EQ(WideToAnsi(u"\u0416", 1251), "\xC6");
    EXPECT_EQ(AnsiToWide("\xC6", 1251), u"\u0416");
    EXPECT_EQ(WideToAnsi(u"\u65E5\u672C", 932), "\x93\xFA\x96\x7B");
    EXPECT_EQ(AnsiToWide("\x93\xFA\x96\x7B", 932), u"\u65E5\u672C");
    // The five bytes 1252 leaves undefined map to the control characters of the same value.
    EXPECT_EQ(AnsiToWide("\x81\x8D"), u"\u0081\u008D");
    EXPECT_EQ(WideToAnsi(u"\u0081\u008D"), "\x81\x8D");
    // Undefined sequences of a double-byte code page become U+FFFD.
    EXPECT_EQ(AnsiToWide("a\x81", 932), u"a\uFFFD");
    // An unknown code page falls back to the ANSI code page.
    EXPECT_EQ(WideToAnsi(u"\u00E9", 12345), "\xE9");
    EXPECT_EQ(WideToAnsi(u""), "");
}

// ASCII text converts unchanged; anything else in the same text still goes
// through the code page.
TEST(CodePage, AsciiAndMixedText) {
    struct Case {
        std::int32_t codePage;
        std::u16string wide;
        std::string ansi;
    };
    const Case cases[] = {
        {65001, u"Acme 1.2", "Acme 1.2"},
        {65001, u"Acme \u00E9", "Acme \xC3\xA9"},
        {1251, u"v1 \u0416", "v1 \xC6"},
        {1250, u"\u0159x", "\xF8x"},
        {CP_ACP, u"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideToAnsi(c.wide, c.codePage), c.ansi) << c.codePage;
        EXPECT_EQ(AnsiToWide(c.ansi, c.codePage), c.wide) << c.codePage;
    }
}

TEST(CodePage, LongTextsConvertWhole) {
    std::u16string text(100000, u'\u00E9');
    text[50000] = u'\u4E2D';
    const std::string ansi = WideToAnsi(text);
    ASSERT_EQ(ansi.size(), text.size());
    EXPECT_EQ(ansi[50000], '?');
    EXPECT_EQ(AnsiToWide(ansi).size(), text.size());
}

}  // namespace
}  // namespace sw
