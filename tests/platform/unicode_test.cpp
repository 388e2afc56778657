/*
 * Tests the conversions between the system's narrow strings and UTF-16. Valid UTF-8 maps to its
 * code points and back, and invalid bytes come back unchanged after a round trip. A lone UTF-16
 * surrogate becomes a replacement character, and DisplayText escapes only control characters and
 * invalid bytes.
 */
#include <gtest/gtest.h>

#include "platform/unicode.h"

namespace sw {
namespace {

TEST(Unicode, ValidUtf8RoundTrips) {
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_TRUE(IsValidUtf8(text));
    const std::u16string wide = Utf16FromNative(text);
    EXPECT_EQ(wide, u"caf\u00E9 \u20AC \U0001F600");
    EXPECT_EQ(NativeFromUtf16(wide), text);
}

TEST(Unicode, InvalidBytesSurviveTheRoundTrip) {
    const std::vector<std::string> samples = {
        "caf\xE9", "\xFF\xFE", "\xC0\xAF" /* overlong */, "\xED\xA0\x80" /* encoded surrogate */,
        "\xE2\x82" /* cut short */, "\xF4\x90\x80\x80" /* beyond U+10FFFF */,
    };
    for (const std::string& s : samples) {
        EXPECT_FALSE(IsValidUtf8(s));
        // Each sample is rejected as UTF-8, yet the round trip must restore its exact bytes.
        EXPECT_EQ(NativeFromUtf16(Utf16FromNative(s)), s);
    }
}

TEST(Unicode, LoneSurrogatesOfTheSystemBecomeReplacementCharacters) {
    EXPECT_EQ(NativeFromUtf16(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
}

TEST(Unicode, DisplayTextEscapesControlCharactersAndInvalidBytesOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\r\nnext\t", "line\\x0d\\x0anext\\x09"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x85" "c1", "\\u0085c1"},
        {"bad \xff\xc3", "bad \\xff\\xc3"},
        {"Gr\xc3\xb6\xc3\x9f\xe2\x9c\x93 C:\\dir", "Gr\xc3\xb6\xc3\x9f\xe2\x9c\x93 C:\\dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sw
