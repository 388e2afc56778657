/*
 * Tests how the ANSI and Unicode text classes recognise their content and hold their text. A table
 * of byte sequences runs both AcceptsData checks side by side. The table pins down how far each
 * check looks and that odd sizes are never UTF-16. Further tests show that SetText replaces the
 * data, that an odd final byte is dropped when reading, and that new items start empty with base
 * type "0".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byte_reader.h"
#include "resources/text_details.h"

namespace sw {
namespace {

std::vector<std::uint8_t> Utf16(const std::u16string& s) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) AppendU16(out, static_cast<std::uint16_t>(c));
    return out;
}

struct TextCase {
    const char* what;
    std::vector<std::uint8_t> data;
    bool ansi;
    bool unicode;
};

TEST(TextTests, RecogniseTheirKindOfText) {
    std::vector<std::uint8_t> longUnicode = Utf16(std::u16string(2000, u'a'));
    // Index 3000 is the low byte of unit 1500, beyond the examined range, so the text still counts
    // as UTF-16.
    longUnicode[2 * 1500] = 0x01;  // beyond the 1023 examined code units
    std::vector<std::uint8_t> controlEarly = Utf16(std::u16string(2000, u'a'));
    controlEarly[2 * 1022] = 0x01;  // the last examined code unit

    // The 0xE9 bytes make the accented case fail the ANSI check, while tab and 0x7F pass it; a
    // zero unit among UTF-16 letters is allowed.
    const std::vector<TextCase> cases = {
        {"Hello CR LF", {'H', 'e', 'l', 'l', 'o', '\r', '\n'}, true, false},
        {"empty", {}, false, false},
        {"tab and DEL count as text", {'\t', 0x7F, 'x'}, true, false},
        {"accented 8-bit text", {'c', 'a', 'f', 0xE9, 's', 0xE9}, false, false},
        {"UTF-16 letters", Utf16(u"Hello"), false, true},
        {"two letters and a zero unit", {'a', 0, 'b', 0, 0, 0}, false, true},
        {"five bytes are never UTF-16", {'a', 0, 'b', 0, 'c'}, false, false},
        {"last two units are not examined", {'a', 0, 'b', 0, 0x01, 0x01, 0x02, 0x02}, false, true},
        {"control unit inside the examined part", {'a', 0, 0x01, 0, 'b', 0, 'c', 0}, false, false},
        {"control at unit 1500 of 2000", longUnicode, false, true},
        {"control at unit 1022 of 2000", controlEarly, false, false},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto size = static_cast<std::int32_t>(c.data.size());
        // Empty data is passed as a null pointer, so both checks must decide on the size alone.
        const std::uint8_t* data = c.data.empty() ? nullptr : c.data.data();
        EXPECT_EQ(TAnsiResourceDetails::AcceptsData(size, data), c.ansi);
        EXPECT_EQ(TUnicodeResourceDetails::AcceptsData(size, data), c.unicode);
    }
}

TEST(TextTests, AnsiTestLooksAtTheFirst1024BytesOnly) {
    std::vector<std::uint8_t> data(3000, 'x');
    // Byte 2000 lies beyond the first 1024 bytes, so it does not count.
    data[2000] = 0x01;
    EXPECT_TRUE(TAnsiResourceDetails::AcceptsData(static_cast<std::int32_t>(data.size()), data.data()));
    // Index 1023 is the last of the first 1024 bytes, so this control byte is seen.
    data[1023] = 0x01;
    EXPECT_FALSE(TAnsiResourceDetails::AcceptsData(static_cast<std::int32_t>(data.size()), data.data()));
}

TEST(TextItems, TextPropertyReplacesTheData) {
    TAnsiResourceDetails ansi;
    ansi.SetText("first text");
    ansi.SetText("second");
    EXPECT_EQ(ansi.GetText(), "second");
    // The shorter second text leaves exactly 6 bytes, so nothing of the first text stays.
    EXPECT_EQ(ansi.RawData().ByteSize(), 6u);
    ansi.SetText("");
    EXPECT_EQ(ansi.RawData().ByteSize(), 0u);

    TUnicodeResourceDetails wide;
    wide.SetText(u"first text");
    wide.SetText(u"s\u00E9cond");
    EXPECT_EQ(wide.GetText(), u"s\u00E9cond");
    // Stored as code units with no terminator.
    EXPECT_EQ(wide.RawData().Bytes(), Utf16(u"s\u00E9cond"));
    wide.SetText(u"");
    EXPECT_EQ(wide.RawData().ByteSize(), 0u);
}

TEST(TextItems, UnicodeTextIgnoresAnOddLastByte) {
    const std::vector<std::uint8_t> seven = {'a', 0, 'b', 0, 'c', 0, 'd'};
    // Seven bytes hold three whole units; the lone 'd' byte is dropped.
    auto item = ConstructDetails(DetailsClassOf<TUnicodeResourceDetails>(), nullptr, 0, u"n", u"t", 7, seven.data());
    EXPECT_EQ(static_cast<TUnicodeResourceDetails&>(*item).GetText(), u"abc");
}

TEST(TextItems, NewTextItemsStartEmptyWithTheBaseType) {
    std::unique_ptr<TResourceDetails> owner;
    // Created without a module, so the item lands in owner.
    auto* item = CreateNew<TAnsiResourceDetails>(nullptr, 0, u"n", owner);
    EXPECT_EQ(item->ResourceType(), u"0");
    EXPECT_EQ(item->GetText(), "");
}

}  // namespace
}  // namespace sw
