// The process command line: one UTF-16 text split into arguments, and the
// way this platform's already split argument vector is turned back into such
// a text so that the same splitter serves every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sw {

// Splits a command line into arguments. Element 0 is the program's own path.
//  - Before each argument, characters U+0001..U+0020 and pairs of adjacent
//    double quotes are skipped, in any mix.
//  - An argument runs to the first U+0000..U+0020 outside quotes; a double
//    quote opens a stretch that runs to the next one or to the end of the
//    line. Quotes are dropped; there is no escape character.
//  - Arguments are counted up to the first empty one (the end of the line).
std::vector<std::u16string> SplitCommandLine(std::u16string_view CommandLine);

// One command line from native (byte) arguments, the first being the
// program's path. Each argument is converted losslessly (see unicode.h) and
// wrapped in double quotes when it is empty or holds a character from U+0001
// to U+0020; the arguments are joined with single blanks. The splitter knows
// no escape, so an argument holding a double quote cannot come back as it
// was (the quote would open or close a quoted stretch there): such an
// argument fails with Exception "Argument %d holds a double quote, which the
// program cannot take: no value may contain one", with its place (0 being
// the program's path).
std::u16string CommandLineFromArguments(const std::vector<std::string>& Arguments);

// The same for main's argument vector. The program's path is only a
// placeholder here: when it is missing, empty or holds a double quote,
// "stampwright" stands in for it, so that it cannot shift the real arguments.
std::u16string CommandLineFromArgv(int argc, const char* const* argv);

}  // namespace sw
