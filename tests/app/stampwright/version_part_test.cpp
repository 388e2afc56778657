/*
 * Tests the parsing of numbers and file versions. IntegerFromText reads a signed 32-bit integer in
 * decimal or hexadecimal, or gives nothing when the text does not fit its rules. TakeVersionPart
 * removes the part before the first dot from a string and parses it with those rules. It refuses
 * any part that is not in 0..65535. CheckFileVersionText checks a whole version string, including
 * parts past the fourth and empty parts.
 */
#include "app/stampwright/version_part.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "app/stampwright/integer_text.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

TEST(IntegerFromText, FollowsTheIntegerRules) {
    const struct {
        std::u16string text;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {u"0", 0},
        {u"42", 42},
        {u"007", 7},
        {u"+5", 5},
        {u"-5", -5},
        {u"   12", 12},
        {u"2147483647", 2147483647},
        {u"-2147483648", INT32_MIN},
        {u"2147483648", std::nullopt},
        {u"-2147483649", std::nullopt},
        {u"99999999999999999999", std::nullopt},
        // Hexadecimal with every prefix, either case, two's complement.
        {u"$A", 10},
        {u"xff", 255},
        {u"X1F", 31},
        {u"0x10", 16},
        {u"0XaB", 171},
        {u"-$10", -16},
        {u"$FFFFFFFF", -1},
        {u"$80000000", INT32_MIN},
        {u"$0000000012345678", 0x12345678},
        {u"$123456789", std::nullopt},
        {u"$", std::nullopt},
        {u"0x", std::nullopt},
        {u"$G", std::nullopt},
        {u"$-1", std::nullopt},
        // Only leading spaces; nothing may follow.
        {u"", std::nullopt},
        {u"   ", std::nullopt},
        {u"+", std::nullopt},
        {u"-", std::nullopt},
        {u"12 ", std::nullopt},
        {u"\t12", std::nullopt},
        {u"- 1", std::nullopt},
        {u"1.5", std::nullopt},
        {u"1e3", std::nullopt},
        {u"\uff11", std::nullopt},  // a full-width digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IntegerFromText(c.text), c.expected) << ToUtf8(c.text);
    }
}

// Works on a copy and calls TakeVersionPart four times, each call taking its part from what the
// one before left.
std::array<std::int32_t, 4> TakeFour(const std::u16string& version) {
    std::u16string text = version;
    std::array<std::int32_t, 4> parts{};
    for (auto& p : parts) p = TakeVersionPart(text);
    return parts;
}

TEST(TakeVersionPart, GivesTheFourParts) {
    using P = std::array<std::int32_t, 4>;
    const struct {
        std::u16string text;
        P expected;
    } cases[] = {
        {u"1.2.3.4", P{1, 2, 3, 4}},
        // Missing parts count 0; a final dot only ends the text.
        {u"1.2", P{1, 2, 0, 0}},
        {u"7", P{7, 0, 0, 0}},
        {u"1.2.3.", P{1, 2, 3, 0}},
        // Four parts are taken; what follows is not looked at here.
        {u"1.2.3.4.5", P{1, 2, 3, 4}},
        {u"1.2.3.4.junk", P{1, 2, 3, 4}},
        {u"$A.0.0.1", P{10, 0, 0, 1}},
        {u" 1. 2.0x3.$ffff", P{1, 2, 3, 65535}},
        {u"65535.0.0.65535", P{65535, 0, 0, 65535}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TakeFour(c.text), c.expected) << ToUtf8(c.text);
    }
}

TEST(TakeVersionPart, ShortensTheText) {
    std::u16string text = u"12.34.5";
    // The part and the dot after it are removed together.
    EXPECT_EQ(TakeVersionPart(text), 12);
    EXPECT_EQ(text, u"34.5");
    EXPECT_EQ(TakeVersionPart(text), 34);
    EXPECT_EQ(text, u"5");
    EXPECT_EQ(TakeVersionPart(text), 5);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(TakeVersionPart(text), 0);
}

// Every part must be a number that fits its 16 bits, in any position: the
// last, a lone one, an empty one between dots.
TEST(TakeVersionPart, RejectsPartsThatAreNoVersionNumber) {
    const struct {
        std::u16string text;
        std::string message;
    } cases[] = {
        {u"x.2.3.4", "\"x\" is not a valid version number"},
        {u"1.2 .3", "\"2 \" is not a valid version number"},
        {u"1.b.3.4", "\"b\" is not a valid version number"},
        {u"1.2.3.x", "\"x\" is not a valid version number"},
        {u"b", "\"b\" is not a valid version number"},
        {u"1..3.4", "\"\" is not a valid version number"},
        {u".5", "\"\" is not a valid version number"},
        {u"65536.0.0.0", "\"65536\" is not a valid version number"},
        {u"1.-1.0.0", "\"-1\" is not a valid version number"},
        {u"1.2.3.70000", "\"70000\" is not a valid version number"},
        {u"1.2.3.$FFFFFFFF", "\"$FFFFFFFF\" is not a valid version number"},
        {u"1.2.3.-0x1", "\"-0x1\" is not a valid version number"},
        {u"\u00e9.1", "\"\xC3\xA9\" is not a valid version number"},
    };
    for (const auto& c : cases) {
        try {
            TakeFour(c.text);
            ADD_FAILURE() << "no failure for " << ToUtf8(c.text);
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), "Exception");
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(CheckFileVersionText, ChecksEveryPartAndNamesTheFaultyOne) {
    // The valid cases include an empty text, a final dot and more than four parts.
    for (const std::u16string valid : {u"", u"1", u"1.2", u"1.2.", u"1.2.3.4", u"1.2.3.4.5.6", u"$A.0x1.X2.3"}) {
        EXPECT_NO_THROW(CheckFileVersionText(valid)) << ToUtf8(valid);
    }
    const struct {
        std::u16string text;
        std::string message;
    } cases[] = {
        {u"1.2.3.x", "\"x\" is not a valid version number"},
        {u"b", "\"b\" is not a valid version number"},
        {u"1.2.3.4.x", "\"x\" is not a valid version number"},  // past the fourth part too
        {u"1.2.3.4.5.99999", "\"99999\" is not a valid version number"},
        {u"1..3.4", "\"1..3.4\" is not a valid version number: part 2 is empty"},
        {u".5", "\".5\" is not a valid version number: part 1 is empty"},
        {u".", "\".\" is not a valid version number: part 1 is empty"},
        {u"1.2.3..", "\"1.2.3..\" is not a valid version number: part 4 is empty"},
    };
    for (const auto& c : cases) {
        try {
            CheckFileVersionText(c.text);
            ADD_FAILURE() << "no failure for " << ToUtf8(c.text);
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), "Exception");
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace sw
