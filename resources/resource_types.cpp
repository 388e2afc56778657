/*
 * Maps standard resource type numbers to their names and back through one shared table, and
 * renders any type number as the decimal identity text that items carry. Both lookups scan the
 * table in order and stop at the first match.
 */
#include "resources/resource_types.h"

#include <algorithm>
#include <array>
#include <utility>

#include "resources/resource_ids.h"

namespace sw {
namespace {

// Each standard type appears once here. Both lookups read this table, so a type added here is
// known in both directions.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 21> kStandardTypes{{
    {RT_CURSOR, "CURSOR"},         {RT_BITMAP, "BITMAP"},         {RT_ICON, "ICON"},
    {RT_MENU, "MENU"},             {RT_DIALOG, "DIALOG"},         {RT_STRING, "STRING"},
    {RT_FONTDIR, "FONTDIR"},       {RT_FONT, "FONT"},             {RT_ACCELERATOR, "ACCELERATOR"},
    {RT_RCDATA, "RCDATA"},         {RT_MESSAGETABLE, "MESSAGETABLE"}, {RT_GROUP_CURSOR, "GROUP_CURSOR"},
    {RT_GROUP_ICON, "GROUP_ICON"}, {RT_VERSION, "VERSION"},       {RT_DLGINCLUDE, "DLGINCLUDE"},
    {RT_PLUGPLAY, "PLUGPLAY"},     {RT_VXD, "VXD"},               {RT_ANICURSOR, "ANICURSOR"},
    {RT_ANIICON, "ANIICON"},       {RT_HTML, "HTML"},             {RT_MANIFEST, "MANIFEST"},
}};

// Uppercases ASCII letters only, whatever the locale, and returns every other byte unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::u16string ResourceTypeText(std::uint32_t type) {
    const std::string digits = std::to_string(type);
    return std::u16string(digits.begin(), digits.end());
}

// Text that IsCanonicalResourceId rejects gets no name before any digit is read.
std::optional<std::string_view> StandardTypeName(std::u16string_view typeText) {
    if (!IsCanonicalResourceId(typeText)) return std::nullopt;
    std::uint64_t value = 0;
    // For example, u"16" builds 1*10+6 = 16, which the table names "VERSION".
    for (const char16_t c : typeText) value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    for (const auto& [id, name] : kStandardTypes)
        if (id == value) return name;
    return std::nullopt;
}

std::optional<std::uint32_t> StandardTypeByName(std::string_view name) {
    for (const auto& [id, known] : kStandardTypes) {
        // The lengths are compared first so that std::equal never reads past the end of name. Only
        // the caller's letters are uppercased, because the table names are already uppercase:
        // "manifest" matches "MANIFEST" and gives 24.
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) { return a == Upper(b); }))
            return id;
    }
    return std::nullopt;
}

}  // namespace sw
