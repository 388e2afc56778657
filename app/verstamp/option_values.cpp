/*
 * Reads the text of the `verstamp set` option values. Each failure throws an EConvertError that
 * names the option. Keys and values must be valid UTF-8 and are converted to UTF-16, and keys go
 * through CanonicalKey.
 */
#include "app/verstamp/option_values.h"

#include "app/verstamp/standard_keys.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

std::u16string Utf8Text(std::string_view Text, std::string_view Option, std::string_view What) {
    if (!IsValidUtf8(Text)) throw EConvertError(FormatMessage("%s: the %s is not valid UTF-8 text", {Option, What}));
    return Utf16FromNative(Text);
}

}  // namespace

std::uint16_t ParseLanguageId(std::string_view Text) {
    const auto refuse = [&]() -> std::uint16_t {
        throw EConvertError(FormatMessage(
            "--lang: \"%s\" is not a language id (a decimal number or 0x and hexadecimal digits, 0 to 0xFFFF)",
            {Text}));
    };
    // "0x" on its own is too short to count as hexadecimal, so it is read as decimal and refused
    // at 'x'.
    const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    const std::string_view digits = hex ? Text.substr(2) : Text;
    // More than eight digits is refused before any arithmetic, even if they are leading zeros.
    if (digits.empty() || digits.size() > 8) return refuse();
    std::uint32_t value = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return refuse();
        value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
        // Checking after every digit keeps value at most 0xFFFF before the next multiplication, so
        // it cannot overflow: "65535" passes, while "0x10000" fails at its last digit.
        if (value > 0xFFFF) return refuse();
    }
    return static_cast<std::uint16_t>(value);
}

TStringEdit ParseStringAssignment(std::string_view Text) {
    // Only the first '=' splits, so "A=b=c" gives the key "A" and the value "b=c".
    const std::size_t eq = Text.find('=');
    if (eq == std::string_view::npos)
        throw EConvertError(FormatMessage("--string: \"%s\" is not KEY=VALUE (no \"=\")", {Text}));
    if (eq == 0) throw EConvertError(FormatMessage("--string: \"%s\" has an empty key", {Text}));
    return {CanonicalKey(Utf8Text(Text.substr(0, eq), "--string", "key")),
            Utf8Text(Text.substr(eq + 1), "--string", "value")};
}

TStringEdit ParseStringDeletion(std::string_view Text) {
    if (Text.empty()) throw EConvertError("--delete-string: the key is empty");
    // A nullopt value marks the edit as a deletion of the key.
    return {CanonicalKey(Utf8Text(Text, "--delete-string", "key")), std::nullopt};
}

TSignaturePolicy ParseSignaturePolicy(std::string_view Text) {
    if (Text == "strip") return TSignaturePolicy::Strip;
    if (Text == "keep") return TSignaturePolicy::Keep;
    throw EConvertError(FormatMessage("--signature: \"%s\" is neither \"strip\" nor \"keep\"", {Text}));
}

}  // namespace sw
