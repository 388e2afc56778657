// Taking the parts of a dotted version text ("1.2.3.4") one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace sw {

// Takes the leading part off the front of Text, which it shortens, and gives
// its number:
//  - an empty Text gives 0 (a missing part counts 0);
//  - otherwise the part is the text before the first dot, or the whole of
//    Text when it holds none; it must be a valid integer (see integer_text.h)
//    from 0 to 65535, else Exception "\"%s\" is not a valid version number"
//    (with the part, which may be empty); the part and its dot are removed.
// A part outside 0..65535 could not be stored in its 16 bits.
std::int32_t TakeVersionPart(std::u16string& Text);

// Checks a whole file-version text before anything is changed: every part,
// also those after the fourth (which the fixed version cannot hold and which
// are otherwise ignored), must be a valid version number. An empty text is
// valid (it keeps the fixed version), and so is a text whose last dot ends it
// ("1.2." counts as 1.2.0.0). Fails with Exception "\"%s\" is not a valid
// version number" naming the part, or, for an empty part between dots, the
// whole text and the place of the empty part.
void CheckFileVersionText(const std::u16string& Text);

}  // namespace sw
