// The values of `verstamp set` options, read from their text. Every bad
// value fails with EConvertError whose message names the option and says
// what is wrong; the program reports it as a usage error.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/verstamp/stamp_request.h"

namespace sw {

// --lang: a decimal number or 0x and hexadecimal digits, 0 to 0xFFFF.
std::uint16_t ParseLanguageId(std::string_view Text);

// -s/--string KEY=VALUE: the key before the first "=" (not empty), the value
// after it (any UTF-8 text, may be empty). A standard key takes its
// canonical spelling.
TStringEdit ParseStringAssignment(std::string_view Text);

// --delete-string KEY.
TStringEdit ParseStringDeletion(std::string_view Text);

// --signature: "strip" or "keep" ("refuse" is the default).
TSignaturePolicy ParseSignaturePolicy(std::string_view Text);

}  // namespace sw
