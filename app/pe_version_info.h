// The record of the ten version strings taken from the command line, and the
// version-information key each field sets.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace sw {

struct TPEVersionInfo {
    std::u16string CompanyName;
    std::u16string FileDescription;
    std::u16string FileVersion;  // also the source of the fixed file version
    std::u16string InternalName;
    std::u16string LegalCopyright;
    std::u16string LegalTrademarks;
    std::u16string OriginalFilename;
    std::u16string ProductName;
    std::u16string ProductVersion;
    std::u16string Comments;
};

struct TPEVersionInfoField {
    const char16_t* KeyName;
    std::u16string TPEVersionInfo::*Field;
};

// The fields in record order, each with the key it sets.
inline constexpr std::array<TPEVersionInfoField, 10> kPEVersionInfoFields{{
    {u"CompanyName", &TPEVersionInfo::CompanyName},
    {u"FileDescription", &TPEVersionInfo::FileDescription},
    {u"FileVersion", &TPEVersionInfo::FileVersion},
    {u"InternalName", &TPEVersionInfo::InternalName},
    {u"LegalCopyright", &TPEVersionInfo::LegalCopyright},
    {u"LegalTrademarks", &TPEVersionInfo::LegalTrademarks},
    {u"OriginalFilename", &TPEVersionInfo::OriginalFilename},
    {u"ProductName", &TPEVersionInfo::ProductName},
    {u"ProductVersion", &TPEVersionInfo::ProductVersion},
    {u"Comments", &TPEVersionInfo::Comments},
}};

// The record from list items: with at least ten items the first ten fill the
// fields in order (later items are ignored); with fewer the record stays
// empty.
TPEVersionInfo VersionInfoFromItems(const std::vector<std::u16string>& Items);

// Fails with Exception "The value for %s is not valid UTF-8 text" (the key
// name) when a field holds bytes that were not valid UTF-8 on the command
// line; such a value cannot be written as UTF-16 text.
void CheckVersionInfoText(const TPEVersionInfo& Info);

}  // namespace sw
