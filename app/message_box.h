// Message boxes. There is no window here: a box is written to a text stream
// (the program's standard error), its title on one line when it has one, then
// its text, line ends "\r\n" written as "\n" and the text ended by one.
#pragma once

#include <ostream>
#include <string_view>

namespace sw {

void ShowMessageBox(std::ostream& Out, std::string_view Title, std::string_view Text);

}  // namespace sw
