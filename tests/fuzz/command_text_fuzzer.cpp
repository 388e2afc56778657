// The front end's text handling on one arbitrary text: the command-line
// splitter, the list splitter with the record it fills, the version-part
// reader and the integer rules behind it. Each must end, and what it gives
// must keep the properties its callers rely on.
#include <string>
#include <vector>

#include "app/stampwright/command_line.h"
#include "app/stampwright/integer_text.h"
#include "app/stampwright/pe_version_info.h"
#include "app/stampwright/version_list.h"
#include "app/stampwright/version_part.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/fuzz/fuzz_support.h"

namespace swfuzz {
namespace {

bool IsBlank(char16_t c) { return c >= 0x0001 && c <= 0x0020; }

void CheckCommandLine(const std::u16string& text) {
    const std::vector<std::u16string> args = sw::SplitCommandLine(text);
    for (std::size_t n = 0; n < args.size(); ++n) {
        Expect(!args[n].empty(), "the command line gave an empty argument");
        Expect(args[n].find(u'"') == std::u16string::npos, "an argument holds a double quote");
        Expect(args[n].find(u'\0') == std::u16string::npos, "an argument holds U+0000");
    }
    // The same arguments, passed as this platform's argument vector, give
    // the same command line back: what the program sees does not depend on
    // how it was started. Lone surrogates are not native text; compare what
    // they become.
    std::vector<std::string> native;
    std::vector<std::u16string> expected;
    for (const auto& arg : args) {
        native.push_back(sw::NativeFromUtf16(arg));
        expected.push_back(sw::Utf16FromNative(native.back()));
    }
    if (!native.empty()) {
        Expect(sw::SplitCommandLine(sw::CommandLineFromArguments(native)) == expected,
               "arguments do not survive the way through the native argument vector");
    }
}

void CheckVersionList(const std::u16string& text) {
    const std::vector<std::u16string> items = sw::SplitVersionList(text);
    std::u16string joined;
    for (std::size_t n = 0; n < items.size(); ++n) {
        for (const char16_t c : items[n]) {
            Expect(c != u',' && c > 0x0020, "a list item holds a comma or a blank");
        }
        if (n > 0) joined += u',';
        joined += items[n];
    }
    // Items joined by single commas split into the same items. One empty item
    // alone cannot be written: its text is empty and gives none.
    if (!(items.size() == 1 && items[0].empty())) {
        Expect(sw::SplitVersionList(joined) == items, "joined list items do not split back into themselves");
    }
    // Exactly ten items, and empty ones after them, make a record.
    bool fits = items.size() >= 10;
    for (std::size_t n = 10; n < items.size(); ++n) fits = fits && items[n].empty();
    sw::TPEVersionInfo info;
    try {
        info = sw::VersionInfoFromItems(items);
    } catch (const sw::Exception&) {
        Expect(!fits, "a list of ten items was refused");
        return;
    }
    Expect(fits, "a list of fewer than ten items, or with a value after the tenth, was taken");
    for (std::size_t n = 0; n < sw::kPEVersionInfoFields.size(); ++n) {
        Expect(info.*sw::kPEVersionInfoFields[n].Field == items[n], "the record holds the wrong item");
    }
    try {
        sw::CheckVersionInfoText(info);
    } catch (const sw::Exception&) {
    }
}

// A file version the front end lets through can always be taken apart.
void CheckFileVersion(const std::u16string& text) {
    try {
        sw::CheckFileVersionText(text);
    } catch (const sw::Exception&) {
        return;
    }
    std::u16string rest = text;
    try {
        for (int n = 0; n < 4; ++n) sw::TakeVersionPart(rest);
    } catch (const sw::Exception&) {
        throw TFinding("a file version that passed the check failed when taken apart");
    }
}

void CheckVersionParts(const std::u16string& text) {
    std::u16string rest = text;
    // Every call shortens the text or ends it; no text takes more calls than
    // it has characters, plus the one that finds it empty.
    for (std::size_t calls = 0; calls <= text.size() + 1; ++calls) {
        const std::size_t length = rest.size();
        std::int32_t part = 0;
        try {
            part = sw::TakeVersionPart(rest);
        } catch (const sw::Exception&) {
            return;
        }
        Expect(part >= 0 && part <= 0xFFFF, "a version part outside 0..65535 was accepted");
        if (length == 0) {
            Expect(part == 0 && rest.empty(), "an empty version text gave a part");
            return;
        }
        Expect(rest.size() < length, "a version part did not shorten the text");
    }
    throw TFinding("the version text was never used up");
}

// Decimal integers checked against plain arithmetic: spaces, a sign, digits.
void CheckDecimalInteger(const std::u16string& text) {
    const auto value = sw::IntegerFromText(text);
    std::size_t i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') ++i;
    if (i == digits || i != text.size()) return;  // not a plain decimal text
    long long magnitude = 0;
    bool tooLarge = false;
    for (std::size_t k = digits; k < text.size(); ++k) {
        magnitude = magnitude * 10 + (text[k] - u'0');
        if (magnitude > 2147483648ll) {
            tooLarge = true;
            break;
        }
    }
    const long long exact = negative ? -magnitude : magnitude;
    if (tooLarge || exact > 2147483647ll) {
        Expect(!value, "a decimal integer outside 32 bits was accepted");
    } else {
        Expect(value && *value == exact, "a decimal integer was read wrongly");
    }
}

}  // namespace

TOutcome CommandTextTarget(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return TOutcome::Refused;
    const std::u16string text = TextFromBytes(data, size);
    CheckCommandLine(text);
    CheckVersionList(text);
    CheckVersionParts(text);
    CheckDecimalInteger(text);
    // Blanks are what separates arguments and items; the parts reader sees
    // list items, which never hold one.
    std::u16string item;
    for (const char16_t c : text) {
        if (!IsBlank(c)) item += c;
    }
    CheckVersionParts(item);
    CheckFileVersion(item);
    return TOutcome::Checked;
}

}  // namespace swfuzz

STAMPWRIGHT_FUZZ_TARGET(swfuzz::CommandTextTarget)
