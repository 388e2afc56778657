/*
 * Builds the whole box in one string, then writes and flushes it in a single step.
 */
#include "app/stampwright/message_box.h"

#include <string>

namespace sw {

void ShowMessageBox(std::ostream& Out, std::string_view Title, std::string_view Text) {
    std::string box;
    if (!Title.empty()) {
        box += Title;
        box += '\n';
    }
    for (std::size_t i = 0; i < Text.size(); ++i) {
        // Only the \r of a \r\n pair is dropped; a lone \r is kept.
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') continue;
        box += Text[i];
    }
    if (box.empty() || box.back() != '\n') box += '\n';
    Out << box;
    Out.flush();
}

}  // namespace sw
