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
        EXPECT_EQ(NativeFromUtf16(Utf16FromNative(s)), s);
    }
}

TEST(Unicode, LoneSurrogatesOfTheSystemBecomeReplacementCharacters) {
    EXPECT_EQ(NativeFromUtf16(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace sw
