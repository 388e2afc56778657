/*
 * Builds messages from patterns and raises the list-index failure using one.
 */
#include "platform/exceptions.h"

namespace sw {

std::string FormatMessage(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // A '%' that ends the pattern is copied as it is.
        if (c == '%' && i + 1 < pattern.size()) {
            const char kind = pattern[i + 1];
            if (kind == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Only %s and %d take an argument, in order; once the arguments run out, further
            // placeholders stay literal: "a%sb%d" with {"x"} gives "axb%d".
            if ((kind == 's' || kind == 'd') && next != args.end()) {
                out += *next++;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

void RaiseListIndexError(long long index) {
    throw EListError(FormatMessage("List index out of bounds (%d)", {std::to_string(index)}));
}

}  // namespace sw
