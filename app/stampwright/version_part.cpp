/*
 * Reads dotted version texts part by part: CutPart splits off the text before the first dot,
 * PartValue accepts integers from 0 to 65535, TakeVersionPart consumes one part per call, and
 * CheckFileVersionText walks every part in advance.
 */
#include "app/stampwright/version_part.h"

#include <optional>
#include <string>

#include "app/stampwright/integer_text.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

std::optional<std::int32_t> PartValue(const std::u16string& part) {
    const auto value = IntegerFromText(part);
    if (!value || *value < 0 || *value > 0xFFFF) return std::nullopt;
    return value;
}

[[noreturn]] void RaiseInvalidVersionPart(const std::u16string& part) {
    throw Exception(FormatMessage("\"%s\" is not a valid version number", {ToUtf8(part)}));
}

// The leading part of Text, and Text shortened past it and its dot.
std::u16string CutPart(std::u16string& Text) {
    const auto dot = Text.find(u'.');
    std::u16string part = Text.substr(0, dot);
    // Removing through the dot means "1.2." is empty after its second part, so the walk ends
    // without an empty third part; with no dot the whole text goes.
    Text.erase(0, dot == std::u16string::npos ? Text.size() : dot + 1);
    return part;
}

}  // namespace

std::int32_t TakeVersionPart(std::u16string& Text) {
    if (Text.empty()) return 0;
    const std::u16string part = CutPart(Text);
    const auto value = PartValue(part);
    if (!value) RaiseInvalidVersionPart(part);
    return *value;
}

void CheckFileVersionText(const std::u16string& Text) {
    std::u16string rest = Text;
    for (int place = 1; !rest.empty(); ++place) {
        const std::u16string part = CutPart(rest);
        // An empty part comes only from a leading dot or two adjacent dots, e.g. "1..2" fails at
        // part 2.
        if (part.empty()) {
            throw Exception(FormatMessage("\"%s\" is not a valid version number: part %d is empty",
                                          {ToUtf8(Text), std::to_string(place)}));
        }
        if (!PartValue(part)) RaiseInvalidVersionPart(part);
    }
}

}  // namespace sw
