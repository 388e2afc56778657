// Conversions between UTF-16 (the system's text) and UTF-8 (this platform's
// native text for paths, arguments and messages).
//
// Native byte strings need not be valid UTF-8. Bytes that do not form valid
// UTF-8 are carried through UTF-16 as lone low surrogates U+DC80..U+DCFF, one
// per byte, and turned back into the same bytes on the way out, so a path that
// is not valid UTF-8 still names the same file after a round trip.
#pragma once

#include <string>
#include <string_view>

namespace sw {

// Native bytes to UTF-16; never fails (invalid bytes are escaped as above).
std::u16string Utf16FromNative(std::string_view bytes);

// UTF-16 to native bytes; escaped bytes come back as they were, any other lone
// surrogate becomes U+FFFD.
std::string NativeFromUtf16(std::u16string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view bytes);

// UTF-16 text for messages: like NativeFromUtf16.
inline std::string ToUtf8(std::u16string_view text) { return NativeFromUtf16(text); }

// Text that came from a file, fit to print on a terminal or in a log: every
// control character (U+0000 to U+001F, U+007F to U+009F) is shown as an
// escape (\x1b; \u0085 for the ones above U+007F), and every byte that does
// not form valid UTF-8 as \xNN. Everything else stays as it is.
std::string DisplayText(std::string_view bytes);

}  // namespace sw
