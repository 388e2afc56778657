// Running another program for a test: exact argument vector, working
// directory, extra environment; its exit code and both output streams.
#pragma once

#include <string>
#include <vector>

namespace sw::test {

struct TProcessResult {
    int ExitCode = -1;  // 128 + signal number when it was killed by a signal
    std::string Out;
    std::string Err;
};

// Argv[0] is the program's path and is also passed as its argv[0].
TProcessResult RunProcess(const std::vector<std::string>& Argv, const std::string& WorkingDirectory,
                          const std::vector<std::string>& ExtraEnvironment = {});

}  // namespace sw::test
