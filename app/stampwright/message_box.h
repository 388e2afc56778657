// Message boxes. A box is a title, a text and a style (the Windows message
// box flags). On Windows it is a real message box (message_box_windows.h);
// elsewhere there is no window, and a box is written to a text stream (the
// program's standard error), its title on one line when it has one, then its
// text, line ends "\r\n" written as "\n" and the text ended by one.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

namespace sw {

// Message box styles, with the values of the Windows flags.
inline constexpr unsigned kBoxOk = 0x00000000;         // MB_OK
inline constexpr unsigned kBoxIconError = 0x00000010;  // MB_ICONERROR
inline constexpr unsigned kBoxTaskModal = 0x00002000;  // MB_TASKMODAL

// The fixed box: OK only, no icon. The failure box: error icon, OK, modal to
// the task.
inline constexpr unsigned kFixedBoxStyle = kBoxOk;
inline constexpr unsigned kFailureBoxStyle = kBoxIconError | kBoxOk | kBoxTaskModal;

// Shows one box: title and text in UTF-8, and the style.
using TShowBox = std::function<void(std::string_view Title, std::string_view Text, unsigned Style)>;

void ShowMessageBox(std::ostream& Out, std::string_view Title, std::string_view Text);

}  // namespace sw
