// The standard resource types: their numbers, and the names they go by
// ("VERSION" for 16), written once for every layer that names a type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

inline constexpr std::uint32_t RT_CURSOR = 1;
inline constexpr std::uint32_t RT_BITMAP = 2;
inline constexpr std::uint32_t RT_ICON = 3;
inline constexpr std::uint32_t RT_MENU = 4;
inline constexpr std::uint32_t RT_DIALOG = 5;
inline constexpr std::uint32_t RT_STRING = 6;
inline constexpr std::uint32_t RT_FONTDIR = 7;
inline constexpr std::uint32_t RT_FONT = 8;
inline constexpr std::uint32_t RT_ACCELERATOR = 9;
inline constexpr std::uint32_t RT_RCDATA = 10;
inline constexpr std::uint32_t RT_MESSAGETABLE = 11;
inline constexpr std::uint32_t RT_GROUP_CURSOR = 12;
inline constexpr std::uint32_t RT_GROUP_ICON = 14;
inline constexpr std::uint32_t RT_VERSION = 16;
inline constexpr std::uint32_t RT_DLGINCLUDE = 17;
inline constexpr std::uint32_t RT_PLUGPLAY = 19;
inline constexpr std::uint32_t RT_VXD = 20;
inline constexpr std::uint32_t RT_ANICURSOR = 21;
inline constexpr std::uint32_t RT_ANIICON = 22;
inline constexpr std::uint32_t RT_HTML = 23;
inline constexpr std::uint32_t RT_MANIFEST = 24;

// The identity text of a numbered type (decimal, as items carry it).
std::u16string ResourceTypeText(std::uint32_t type);

// The name of a standard type given as its identity text ("VERSION" for
// u"16"); none for any other text, a named type included.
std::optional<std::string_view> StandardTypeName(std::u16string_view typeText);

// The number of the standard type of that name, letter case aside
// ("manifest" gives 24); none for any other name.
std::optional<std::uint32_t> StandardTypeByName(std::string_view name);

}  // namespace sw
