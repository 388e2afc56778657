// The string keys Windows shows and tools expect, in their canonical
// spelling.
#pragma once

#include <string>

namespace sw {

// Key in its canonical spelling when it names a standard key (letters
// compared without case), otherwise Key unchanged.
std::u16string CanonicalKey(const std::u16string& Key);

}  // namespace sw
