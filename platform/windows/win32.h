// The Windows API for the platform layer's Windows side, without the macros
// that would rename this system's own functions (DeleteFile, FormatMessage).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef DeleteFile
#undef FormatMessage

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace sw::win32 {

// UTF-16 text as the wide-character API takes it (wchar_t is 16 bits here).
inline std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string FromWide(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// The platform's headers keep a system handle in an int. Windows gives
// handles only 32 significant bits (so that 32- and 64-bit processes can
// share them), so one fits; the invalid handle is -1 either way.
inline int HandleToInt(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}
inline HANDLE IntToHandle(int handle) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)); }

// The system's text for an error code, in UTF-8, without the line end.
std::string ErrorText(DWORD code);

// The stamp (files.h) of an open file; none when the system does not tell it.
std::optional<TFileStamp> StampOfHandle(HANDLE h);

// Whether path names the file that h has open (the same volume serial number
// and file index); a link at path is not followed.
bool HandleIsAt(HANDLE h, const std::u16string& path);

}  // namespace sw::win32
