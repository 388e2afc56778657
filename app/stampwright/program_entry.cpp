/*
 * Runs the program behind one catch-all: the command line is obtained and split, arguments 1 and 2
 * go to the update, and any failure becomes a report box and exit code 1. The RunEntry overloads
 * and RunEntryFromArgv differ only in where the line comes from and how boxes are shown;
 * ProgramModuleName gives the name the report prints.
 */
#include "app/stampwright/program_entry.h"

#include <optional>
#include <vector>

#include "app/stampwright/command_line.h"
#include "app/stampwright/failure_report.h"
#include "app/stampwright/message_box.h"
#include "platform/files.h"
#include "platform/unicode.h"

namespace sw {

namespace {

int RunGuarded(const std::function<std::u16string()>& CommandLine, const TShowBox& Show,
               std::string_view ModuleName, const TUpdateProcedure& Update) {
    try {
        const std::vector<std::u16string> args = SplitCommandLine(CommandLine());
        // Element 0 is the program, so two real arguments need three elements; any beyond the
        // third are ignored.
        if (args.size() < 3) {
            Show("", kInvocationErrorText, kFixedBoxStyle);
            return 0;
        }
        Update(args[1], args[2]);
        return 0;
    } catch (...) {
        // Describing or showing the failure can itself throw, e.g. on a stream or allocation
        // failure; this inner catch keeps that from leaving the function.
        try {
            const TFailureDescription failure = DescribeFailure(std::current_exception());
            Show(kFailureBoxTitle,
                 FailureReportText(failure.ClassName, ModuleName, kFailureCodeAddress, failure.Message),
                 kFailureBoxStyle);
        } catch (...) {
            // Nothing is left to report with; the exit code still tells.
        }
        return 1;
    }
}

TShowBox BoxesTo(std::ostream& Out) {
    // The style is ignored here, and Out must outlive the returned function, which holds only a
    // reference to it.
    return [&Out](std::string_view Title, std::string_view Text, unsigned) { ShowMessageBox(Out, Title, Text); };
}

}  // namespace

int RunEntry(std::u16string_view CommandLine, const TShowBox& Show, std::string_view ModuleName,
             const TUpdateProcedure& Update) {
    return RunGuarded([&] { return std::u16string(CommandLine); }, Show, ModuleName, Update);
}

int RunEntry(std::u16string_view CommandLine, std::ostream& Out, std::string_view ModuleName,
             const TUpdateProcedure& Update) {
    return RunEntry(CommandLine, BoxesTo(Out), ModuleName, Update);
}

int RunEntryFromArgv(int argc, const char* const* argv, std::ostream& Out, std::string_view ModuleName,
                     const TUpdateProcedure& Update) {
    return RunGuarded([&] { return CommandLineFromArgv(argc, argv); }, BoxesTo(Out), ModuleName, Update);
}

std::string ProgramModuleName(const char* Argv0) {
    std::u16string path;
    if (const std::optional<std::u16string> program = ExecutablePath()) {
        path = *program;
    } else if (Argv0 != nullptr) {
        path = Utf16FromNative(Argv0);
    }
    std::string name = NativeFromUtf16(ExtractFileName(path));
    return name.empty() ? std::string("stampwright") : name;
}

}  // namespace sw
