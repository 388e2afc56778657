// String-table keys: eight hexadecimal digits, the language and then the code
// page (040904B0 is language 0x0409, code page 0x04B0).
#pragma once

#include <cstdint>
#include <string>

namespace sw {

struct TStringTableKey {
    std::uint32_t Language = 0;
    std::uint32_t CodePage = 0;
    friend bool operator==(const TStringTableKey&, const TStringTableKey&) = default;
};

// Reads a key as it stands in a block: the first four characters are the
// language, the fifth to eighth the code page, each hexadecimal in either
// case; characters beyond the eighth are ignored. A part that is empty or
// holds anything but hexadecimal digits fails with EConvertError
// "''%s'' is not a valid integer value", %s being "$" and the part's text.
TStringTableKey ParseStringTableKey(const std::u16string& AKey);

// The key for a language and code page: each in upper-case hexadecimal with
// at least four digits (0x0409 and 1252 give 040904E4).
std::u16string FormatStringTableKey(std::uint32_t ALanguage, std::uint32_t ACodePage);

}  // namespace sw
