/*
 * Splits the version-list argument into items, with blanks and commas together acting as
 * separators.
 */
#include "app/stampwright/version_list.h"

namespace sw {
namespace {

bool IsBlank(char16_t c) { return c >= 0x0001 && c <= 0x0020; }

}  // namespace

std::vector<std::u16string> SplitVersionList(std::u16string_view List) {
    // An argument cannot hold U+0000; should one appear, the text ends there.
    const std::u16string_view text = List.substr(0, List.find(u'\0'));
    std::vector<std::u16string> items;
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    while (i < text.size()) {
        const std::size_t start = i;
        while (i < text.size() && text[i] != u',' && text[i] > 0x0020) ++i;
        items.emplace_back(text.substr(start, i - start));
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i < text.size() && text[i] == u',') {
            // Without this a trailing comma would add nothing, since the loop ends once the text
            // is used up; e.g. "a," gives a and an empty item.
            if (i == text.size() - 1) items.emplace_back();
            ++i;
            while (i < text.size() && IsBlank(text[i])) ++i;
        }
    }
    return items;
}

}  // namespace sw
