#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "platform/codepage.h"

// Checked against the C library's own conversion, which only the POSIX
// build has.
namespace sw {
namespace {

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

}  // namespace
}  // namespace sw
