// Items whose bytes are plain text: 8-bit text and UTF-16LE text, with no
// length prefix, terminator or byte-order mark. Not registered; the class
// factory turns to them when no registered class claims a resource.
#pragma once

#include <string>

#include "resources/resource_details.h"

namespace sw {

class TAnsiResourceDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TAnsiResourceDetails";
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TAnsiResourceDetails>(); }

    // 1 to 1024 examined bytes, each printable ASCII, tab, CR or LF.
    static bool AcceptsData(std::int32_t ASize, const std::uint8_t* AData);
    void InitDefaultData() override { fData.Clear(); }

    std::string GetText();
    void SetText(const std::string& Value);
};

class TUnicodeResourceDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TUnicodeResourceDetails";
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TUnicodeResourceDetails>(); }

    // More than 5 bytes whose examined code units (all but the last two of a
    // short text, the first 1023 of a long one) are printable ASCII, tab, CR
    // or LF.
    static bool AcceptsData(std::int32_t ASize, const std::uint8_t* AData);
    void InitDefaultData() override { fData.Clear(); }

    std::u16string GetText() const;
    void SetText(const std::u16string& Value);
};

}  // namespace sw
