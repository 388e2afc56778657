#include <gtest/gtest.h>
#include <iconv.h>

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

// Code page 1252 has a table of its own; it agrees with the C library's
// conversion for every byte and every UTF-16 unit, but for the five bytes
// the code page leaves undefined, which map to themselves.
TEST(CodePage, Table1252AgreesWithTheCLibrary) {
    const iconv_t toWide = iconv_open("UTF-16LE", "CP1252");
    const iconv_t fromWide = iconv_open("CP1252", "UTF-16LE");
    ASSERT_NE(toWide, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(fromWide, reinterpret_cast<iconv_t>(-1));
    const std::u16string undefined = u"\u0081\u008D\u008F\u0090\u009D";
    for (unsigned byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        char out[4] = {};
        char* inPtr = &in;
        char* outPtr = out;
        std::size_t inLeft = 1, outLeft = sizeof out;
        const bool known = iconv(toWide, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
        const auto expected = known ? static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                            (static_cast<unsigned char>(out[1]) << 8))
                                    : static_cast<char16_t>(byte);
        if (!known) {
            EXPECT_NE(undefined.find(expected), std::u16string::npos) << byte;
        }
        EXPECT_EQ(AnsiToWide(std::string(1, in), 1252), std::u16string(1, expected)) << byte;
    }
    for (unsigned unit = 0; unit < 0x10000; ++unit) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        char out[4] = {};
        char* inPtr = in;
        char* outPtr = out;
        std::size_t inLeft = 2, outLeft = sizeof out;
        std::string expected = "?";
        if (iconv(fromWide, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1))
            expected.assign(out, static_cast<std::size_t>(outPtr - out));
        else if (undefined.find(static_cast<char16_t>(unit)) != std::u16string::npos)
            expected = std::string(1, static_cast<char>(unit));
        ASSERT_EQ(WideToAnsi(std::u16string(1, static_cast<char16_t>(unit)), 1252), expected) << unit;
    }
    iconv_close(toWide);
    iconv_close(fromWide);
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
