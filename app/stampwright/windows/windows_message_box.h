// The message boxes of the Windows program: MessageBoxW with no owner window.
#pragma once

#include <string_view>

#include "platform/windows/win32.h"

namespace sw {

// The function that shows a box in place of MessageBoxW, which is called
// while this is null (a test puts a recording one here).
using TMessageBoxFunction = int(WINAPI*)(HWND Owner, LPCWSTR Text, LPCWSTR Caption, UINT Type);
extern TMessageBoxFunction gMessageBoxFunction;

// Shows a box (title and text in UTF-8, Style the message box flags) and
// waits until it is closed. Line ends in the text stay as they are.
void ShowWindowsMessageBox(std::string_view Title, std::string_view Text, unsigned Style);

}  // namespace sw
