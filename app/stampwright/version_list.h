// The list of version strings given as one argument: items separated by
// commas and blanks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sw {

// Splits the list into items. Leading U+0001..U+0020 are skipped; then, while
// text remains, the next item is the longest run of characters that are
// neither "," nor U+0000..U+0020 (possibly empty), followed by skipped blanks
// and, when a comma comes, the comma and the blanks after it. A comma that is
// the very last character adds one more, empty, item. So a blank run next to a
// comma is one separator, two commas enclose an empty item, and no item can
// hold a blank.
std::vector<std::u16string> SplitVersionList(std::u16string_view List);

}  // namespace sw
