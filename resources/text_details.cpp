/*
 * Guesses whether an item's raw bytes are 8-bit text or UTF-16LE text, and converts between those
 * bytes and strings. Both guesses use the same character test on a leading part of the data, so
 * bytes beyond that part never affect the result.
 */
#include "resources/text_details.h"

#include <algorithm>

namespace sw {
namespace {

// Accepts 0x20 through 0x7F, plus tab, LF and CR. A UTF-16 unit of 0x100 or above therefore fails.
bool IsTextUnit(unsigned value) {
    return (value >= 0x20 && value <= 0x7F) || value == 0x09 || value == 0x0A || value == 0x0D;
}

}  // namespace

bool TAnsiResourceDetails::AcceptsData(std::int32_t ASize, const std::uint8_t* AData) {
    if (ASize <= 0 || AData == nullptr) return false;
    // Only the first 1024 bytes are checked. A 5000-byte item is accepted even when its bytes
    // after 1024 are binary.
    const std::int32_t n = std::min<std::int32_t>(ASize, 1024);
    for (std::int32_t i = 0; i < n; ++i) {
        if (!IsTextUnit(AData[i])) return false;
    }
    return true;
}

std::string TAnsiResourceDetails::GetText() {
    // The copy takes every byte whatever the position; the reset only affects later reads through
    // fData.
    fData.SetPosition(0);
    return std::string(fData.Bytes().begin(), fData.Bytes().end());
}

void TAnsiResourceDetails::SetText(const std::string& Value) {
    fData.Assign(reinterpret_cast<const std::uint8_t*>(Value.data()), Value.size());
    // Leaves the position after the new bytes.
    fData.Seek(0, SeekOrigin::End);
}

bool TUnicodeResourceDetails::AcceptsData(std::int32_t ASize, const std::uint8_t* AData) {
    if (ASize <= 5 || AData == nullptr) return false;
    const std::int32_t m = ASize / 2;
    // For example, ASize 10 gives m = 5 and checks 3 units, leaving the last two units (bytes 6 to
    // 9) unchecked. ASize 6 checks 1 unit. An odd trailing byte is never read.
    const std::int32_t examined = m <= 1024 ? m - 2 : 1023;
    for (std::int32_t i = 0; i < examined; ++i) {
        const unsigned unit = static_cast<unsigned>(AData[2 * i] | (AData[2 * i + 1] << 8));
        if (!IsTextUnit(unit)) return false;
    }
    return true;
}

std::u16string TUnicodeResourceDetails::GetText() const {
    const auto& bytes = fData.Bytes();
    // An odd trailing byte is dropped, since the length is rounded down to whole units.
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
}

void TUnicodeResourceDetails::SetText(const std::u16string& Value) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(Value.size() * 2);
    for (char16_t unit : Value) {
        // The low byte comes first, the same order GetText reads back.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    fData.Assign(std::move(bytes));
    fData.Seek(0, SeekOrigin::End);
}

}  // namespace sw
