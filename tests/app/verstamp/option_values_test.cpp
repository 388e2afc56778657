// The option values of `verstamp set`, read from their text: what is taken
// and what is refused, with the option named in the refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/verstamp/option_values.h"
#include "app/verstamp/version_number.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

// Each part takes 16 bits, first part highest, and missing parts are zero. Leading zeros are read
// as decimal, so "007" is 7.
TEST(VersionNumber, ReadsOneToFourPartsAndFillsTheRestWithZero) {
    const struct {
        const char* text;
        std::uint64_t packed;
    } cases[] = {
        {"5", 0x0005'0000'0000'0000},
        {"5.6", 0x0005'0006'0000'0000},
        {"1.2.3.4", 0x0001'0002'0003'0004},
        {"65535.0.65535.007", 0xFFFF'0000'FFFF'0007},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseVersionNumber(c.text, "--file-version"), c.packed) << c.text;
        // Formatting and reading back must give the same packed number. The second argument only
        // names the option in error messages.
        EXPECT_EQ(ParseVersionNumber(FormatVersionNumber(c.packed), "x"), c.packed) << c.text;
    }
    EXPECT_EQ(FormatVersionNumber(0x0001'0002'0003'0004), "1.2.3.4");
}

// These inputs are refused: more than four parts, a part over 65535, empty parts, signs, blanks,
// hex, commas and numbers too long for any part. Every message starts with the option's name and a
// colon.
TEST(VersionNumber, RefusesAnythingElseNamingTheOption) {
    for (const char* text : {"", "1.2.3.4.5", "65536", "1..2", "1.", ".1", "1.2a", "-1", "+1", " 1", "0x10", "1,2",
                             "99999999999999999999"}) {
        try {
            ParseVersionNumber(text, "--product-version");
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--product-version: ", 0), 0u) << e.what();
        }
    }
}

// "0x" or "0X" introduces hex; anything else is decimal. The largest accepted value is 0xFFFF.
// Trailing blanks and exponents are refused. 1033 is 0x0409.
TEST(LanguageId, ReadsDecimalAndHexadecimalWithinSixteenBits) {
    EXPECT_EQ(ParseLanguageId("1033"), 0x0409);
    EXPECT_EQ(ParseLanguageId("0x0407"), 0x0407);
    EXPECT_EQ(ParseLanguageId("0XfFfF"), 0xFFFF);
    EXPECT_EQ(ParseLanguageId("0"), 0);
    for (const char* text : {"", "0x", "65536", "0x10000", "x409", "04o9", "-1", "0x0409 ", "1e3"})
        EXPECT_THROW(ParseLanguageId(text), EConvertError) << text;
}

// The text is split at the first '=', so "a=b" survives as the value. Known keys are matched
// without regard to case and spelled canonically, while other keys stay as typed ("mykey").
TEST(StringAssignment, SplitsAtTheFirstEqualsSignAndSpellsStandardKeysCanonically) {
    const struct {
        const char* text;
        std::u16string key;
        std::u16string value;
    } cases[] = {
        {"CompanyName=Acme Corp", u"CompanyName", u"Acme Corp"},
        {"companyname=a=b", u"CompanyName", u"a=b"},
        {"PRODUCTVERSION=", u"ProductVersion", u""},
        {"MyKey=\"quoted\" 'text'", u"MyKey", u"\"quoted\" 'text'"},
        {"mykey=Größe ✓", u"mykey", u"Größe ✓"},
        {"specialbuild=x", u"SpecialBuild", u"x"},
    };
    for (const auto& c : cases) {
        const TStringEdit edit = ParseStringAssignment(c.text);
        EXPECT_EQ(edit.Key, c.key) << c.text;
        ASSERT_TRUE(edit.Value.has_value()) << c.text;
        EXPECT_EQ(*edit.Value, c.value) << c.text;
    }
    // Refused inputs: no '=', an empty key, empty text, and bytes that are not UTF-8.
    for (const char* text : {"CompanyName", "=value", "", "Key=\xff\xfe"})
        EXPECT_THROW(ParseStringAssignment(text), EConvertError) << text;
    EXPECT_EQ(ParseStringDeletion("legaltrademarks").Key, u"LegalTrademarks");
    // A deletion has a key and no value.
    EXPECT_FALSE(ParseStringDeletion("Other").Value.has_value());
    EXPECT_THROW(ParseStringDeletion(""), EConvertError);
}

// Matching is case-sensitive: "Strip" is refused.
TEST(SignaturePolicy, TakesStripOrKeepOnly) {
    EXPECT_EQ(ParseSignaturePolicy("strip"), TSignaturePolicy::Strip);
    EXPECT_EQ(ParseSignaturePolicy("keep"), TSignaturePolicy::Keep);
    for (const char* text : {"", "Strip", "refuse", "remove"})
        EXPECT_THROW(ParseSignaturePolicy(text), EConvertError) << text;
}

}  // namespace
}  // namespace sw
