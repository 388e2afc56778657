/*
 * Turns a UTF-16 command line into arguments, and joins an already split argument vector back into
 * such a line that the same splitter reads the same way. CommandLineFromArgv settles the program
 * path, CommandLineFromArguments quotes and joins, and SplitCommandLine removes the quoting again.
 */
#include "app/stampwright/command_line.h"

#include <string>

#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

bool IsBlank(char16_t c) { return c >= 0x0001 && c <= 0x0020; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view CommandLine) {
    // The system's command line ends at its first U+0000.
    const std::u16string_view line = CommandLine.substr(0, CommandLine.find(u'\0'));
    std::vector<std::u16string> args;
    std::size_t i = 0;
    for (;;) {
        for (;;) {
            if (i < line.size() && IsBlank(line[i])) {
                ++i;
            } else if (i + 1 < line.size() && line[i] == u'"' && line[i + 1] == u'"') {
                i += 2;
            } else {
                break;
            }
        }
        std::u16string arg;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char16_t c = line[i];
            if (c == u'"') {
                quoted = !quoted;
            } else if (!quoted && c <= 0x0020) {
                break;
            } else {
                arg += c;
            }
        }
        // An empty argument ends the list, so nothing after it is read.
        if (arg.empty()) break;
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string CommandLineFromArguments(const std::vector<std::string>& Arguments) {
    std::u16string line;
    for (std::size_t n = 0; n < Arguments.size(); ++n) {
        const std::u16string arg = Utf16FromNative(Arguments[n]);
        if (arg.find(u'"') != std::u16string::npos) {
            throw Exception(FormatMessage(
                "Argument %d holds a double quote, which the program cannot take: no value may contain one",
                {std::to_string(n)}));
        }
        // Empty arguments and those holding a blank or control character are wrapped, e.g. the
        // argument a b becomes "a b" and splits back as one argument.
        bool quote = arg.empty();
        for (const char16_t c : arg) quote = quote || IsBlank(c);
        if (n > 0) line += u' ';
        if (quote) line += u'"';
        line += arg;
        if (quote) line += u'"';
    }
    return line;
}

std::u16string CommandLineFromArgv(int argc, const char* const* argv) {
    std::vector<std::string> args;
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    args.push_back(program.empty() || program.find('"') != std::string::npos ? "stampwright" : program);
    // A null entry becomes an empty argument, which is then written as a quote pair.
    for (int n = 1; n < argc; ++n) args.emplace_back(argv[n] != nullptr ? argv[n] : "");
    return CommandLineFromArguments(args);
}

}  // namespace sw
