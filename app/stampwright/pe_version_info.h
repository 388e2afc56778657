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

// The record from list items: the first ten fill the fields in order. Fails
// with Exception, naming the problem, when there are fewer than ten items
// (ten empty items clear every value on purpose; fewer are a mistake) or when
// a non-empty item follows the tenth (most often a blank inside a value,
// since blanks separate items). Empty items after the tenth are harmless.
TPEVersionInfo VersionInfoFromItems(const std::vector<std::u16string>& Items);

// Checks the record before the file is read. Fails with Exception "The value
// for %s is not valid UTF-8 text" (the key name) when a field holds bytes that
// were not valid UTF-8 on the command line, since such a value cannot be
// written as UTF-16 text; then with the failure of CheckFileVersionText (see
// version_part.h) when the file version has a part that is no valid version
// number.
void CheckVersionInfoText(const TPEVersionInfo& Info);

}  // namespace sw
