/*
 * Shows the program's message boxes on Windows. The UTF-8 title and text are widened to UTF-16 and
 * passed, with the style unchanged, either to MessageBoxW or to the hook in gMessageBoxFunction.
 */
#include "app/stampwright/windows/windows_message_box.h"

#include <string>

#include "app/stampwright/message_box.h"
#include "platform/unicode.h"

namespace sw {

// This lets Style pass straight through as the Windows flags with no mapping.
static_assert(kBoxOk == MB_OK && kBoxIconError == MB_ICONERROR && kBoxTaskModal == MB_TASKMODAL,
              "the box styles are the Windows message box flags");

TMessageBoxFunction gMessageBoxFunction = nullptr;

void ShowWindowsMessageBox(std::string_view Title, std::string_view Text, unsigned Style) {
    const std::wstring title = win32::Wide(Utf16FromNative(Title));
    const std::wstring text = win32::Wide(Utf16FromNative(Text));
    if (gMessageBoxFunction != nullptr) {
        gMessageBoxFunction(nullptr, text.c_str(), title.c_str(), Style);
    } else {
        ::MessageBoxW(nullptr, text.c_str(), title.c_str(), Style);
    }
}

}  // namespace sw
