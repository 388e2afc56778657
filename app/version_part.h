// Taking the parts of a dotted version text ("1.2.3.4") one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace sw {

// Takes the leading part off the front of Text, which it shortens, and gives
// its number:
//  - an empty Text gives 0;
//  - when Text holds no dot, or starts with one, the whole of Text is the
//    part: its value when it is a valid integer (see integer_text.h), else 0
//    with no failure; Text becomes empty;
//  - otherwise the part is the text before the first dot; it must be a valid
//    integer, else Exception "\"%s\" is not a valid version number"; the part
//    and the dot are removed.
// A part that is a valid integer outside 0..65535 fails with the same message,
// since it could not be stored in its 16 bits.
std::int32_t TakeVersionPart(std::u16string& Text);

}  // namespace sw
