// The two commands of verstamp, run over their files one after the other.
// Each file is handled on its own: a refused file is reported and the next
// one is handled. The result is the exit code of the worst outcome.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/verstamp/stamp_request.h"

namespace sw {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDiffers = 3;

// The worse of two exit codes: a refusal outweighs a difference found by
// --check, which outweighs success.
int WorseExit(int A, int B);

// One line on Err: "verstamp: FILE: reason" (line breaks in the reason
// become blanks).
void ReportFile(std::ostream& Err, const std::string& File, const std::string& Reason);

int RunShow(const std::vector<std::string>& Files, bool Json, std::ostream& Out, std::ostream& Err);

int RunSet(const TSetRequest& Request, std::ostream& Out, std::ostream& Err);

}  // namespace sw
