// One string entry of a version block: its key, its value, and the language
// and code page of the string table it came from.
#pragma once

#include <cstdint>
#include <string>

namespace sw {

class TVersionInfoResourceDetails;

class TVersionStringValue {
public:
    TVersionStringValue(std::u16string AKeyName, std::u16string AValue, std::int32_t ALangId,
                        std::int32_t ACodePage)
        : fKeyName(std::move(AKeyName)), fValue(std::move(AValue)), fLangId(ALangId), fCodePage(ACodePage) {}

    const std::u16string& KeyName() const { return fKeyName; }
    const std::u16string& Value() const { return fValue; }
    std::int32_t LangId() const { return fLangId; }
    std::int32_t CodePage() const { return fCodePage; }

private:
    // Only the item that holds the entry changes its texts.
    friend class TVersionInfoResourceDetails;

    std::u16string fKeyName;
    std::u16string fValue;
    std::int32_t fLangId;
    std::int32_t fCodePage;
};

}  // namespace sw
