/*
 * Reads one dotted version part at a time. It fails with Exception for a part that is not an
 * integer or that does not fit in 16 bits.
 */
#include "app/version_part.h"

#include "app/integer_text.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

[[noreturn]] void RaiseInvalidVersionPart(const std::u16string& part) {
    throw Exception(FormatMessage("\"%s\" is not a valid version number", {ToUtf8(part)}));
}

std::int32_t CheckedPart(std::int32_t value, const std::u16string& part) {
    if (value < 0 || value > 0xFFFF) RaiseInvalidVersionPart(part);
    return value;
}

}  // namespace

std::int32_t TakeVersionPart(std::u16string& Text) {
    if (Text.empty()) return 0;
    const auto dot = Text.find(u'.');
    // Example: Text "1.2" gives 1 (Text becomes "2"), then 2 (Text becomes ""), then 0 on every
    // further call.
    if (dot == std::u16string::npos || dot == 0) {
        const auto value = IntegerFromText(Text);
        const std::int32_t result = value ? CheckedPart(*value, Text) : 0;
        Text.clear();
        return result;
    }
    // Unlike a final part, the part before a dot must parse, or the call fails.
    const std::u16string part = Text.substr(0, dot);
    const auto value = IntegerFromText(part);
    if (!value) RaiseInvalidVersionPart(part);
    const std::int32_t result = CheckedPart(*value, part);
    Text.erase(0, dot + 1);
    return result;
}

}  // namespace sw
