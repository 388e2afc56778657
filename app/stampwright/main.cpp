// stampwright FILE LIST: rewrites the version information of a PE32 image.
#include <csignal>
#include <iostream>

#include "app/stampwright/program_entry.h"
#include "app/stampwright/version_update.h"

int main(int argc, char** argv) {
    // A file-size limit (ulimit -f) must not kill the program in the middle
    // of a save: with the signal ignored the write fails instead, the save
    // removes its temporary file and the failure box reports it.
    std::signal(SIGXFSZ, SIG_IGN);
    return sw::RunEntryFromArgv(argc, argv, std::cerr, sw::ProgramModuleName(argc > 0 ? argv[0] : nullptr),
                                sw::RunFromCommandLine);
}
