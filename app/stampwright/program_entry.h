// The program's entry: counts the arguments, shows the fixed box when there
// are too few, runs the update, and ends every failure that escapes it in the
// failure box.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/stampwright/message_box.h"

namespace sw {

// Text of the box shown when fewer than two arguments are given ("executable-
// program invocation error"); the box has no title.
inline constexpr std::string_view kInvocationErrorText = "可执行程序调用运行错误";
inline constexpr std::string_view kFailureBoxTitle = "Application Error";
// The code address in failure reports. The place that raised a failure is not
// known once it has been caught, so none is claimed: always 00000000.
inline constexpr std::uint32_t kFailureCodeAddress = 0;

// The update that argument 1 (the file) and argument 2 (the list) drive.
using TUpdateProcedure = std::function<void(const std::u16string& FileName, const std::u16string& VersionList)>;

// Runs the program on one command line (element 0 is the program's path) and
// gives the exit code: 0 after the fixed box or a completed update, 1 after
// the failure box. Show shows the boxes (the fixed box: no title,
// kFixedBoxStyle; the failure box: kFailureBoxTitle, kFailureBoxStyle);
// ModuleName is the program file's name as failure reports show it.
int RunEntry(std::u16string_view CommandLine, const TShowBox& Show, std::string_view ModuleName,
             const TUpdateProcedure& Update);

// The same with the boxes written to Out (ShowMessageBox).
int RunEntry(std::u16string_view CommandLine, std::ostream& Out, std::string_view ModuleName,
             const TUpdateProcedure& Update);

// The same for main's argument vector. The arguments are joined into one
// command line (CommandLineFromArgv) inside the failure handling, so that an
// argument no command line can carry ends in the failure box with exit code 1
// before anything is read.
int RunEntryFromArgv(int argc, const char* const* argv, std::ostream& Out, std::string_view ModuleName,
                     const TUpdateProcedure& Update);

// The file name, without directory, of the running program: the executable
// the system started, else the file name of Argv0, else "stampwright".
std::string ProgramModuleName(const char* Argv0);

}  // namespace sw
