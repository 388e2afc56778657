// verstamp's command line: the commands, their options and the files, read
// with GNU conventions (options and files in any order, "--" ends the
// options), then handed to the command.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace sw {

// Runs verstamp on Args (element 0 is the program's name) and gives the
// exit code. --from - reads In; help and version text go to Out; usage
// errors are one line on Err and give 2.
int RunVerstamp(const std::vector<std::string>& Args, std::istream& In, std::ostream& Out, std::ostream& Err);

}  // namespace sw
