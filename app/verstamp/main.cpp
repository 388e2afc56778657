// verstamp: shows and sets the version information of PE images.
#include <csignal>
#include <iostream>

#include "app/verstamp/command_line.h"

int main(int argc, char** argv) {
    // With a file-size limit the write fails and is reported instead of the
    // signal ending the program in the middle of a save.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> args(argv, argv + argc);
    return sw::RunVerstamp(args, std::cin, std::cout, std::cerr);
}
