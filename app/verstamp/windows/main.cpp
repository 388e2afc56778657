// verstamp: shows and sets the version information of PE images.
// The arguments come as UTF-16 and are passed on in UTF-8; the output is
// UTF-8, and a console is told so while the program runs.
#include <iostream>
#include <string>
#include <vector>

#include "app/verstamp/command_line.h"
#include "platform/unicode.h"
#include "platform/windows/win32.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int n = 0; n < argc; ++n) args.push_back(sw::NativeFromUtf16(sw::win32::FromWide(argv[n])));
    const UINT consolePage = ::GetConsoleOutputCP();
    if (consolePage != 0) ::SetConsoleOutputCP(CP_UTF8);
    const int code = sw::RunVerstamp(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    if (consolePage != 0) ::SetConsoleOutputCP(consolePage);
    return code;
}
