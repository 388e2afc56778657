// The program under a file-size limit (setrlimit RLIMIT_FSIZE, what a
// shell's "ulimit -f" sets): the kernel refuses to let the new file grow past
// N bytes, for N across the whole image. Every run must end with exit code 1
// and a failure report naming the write failure, leave the target byte for
// byte as it was, and leave nothing beside it.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability/reliability_support.h"

namespace swrel {
namespace {

TEST(FileSizeLimit, TheToolRefusesEveryCutWriteAndLeavesTheTargetAsItWas) {
    const TBytes original = ReadFileBytes(FixturePath("hello.exe"));
    TScratchFolder folder;
    const std::string target = folder / "app.exe";

    // The limits: every small size through the headers, then a spread over
    // the whole image up to its last byte.
    std::vector<std::uint64_t> limits = {0, 1, 2, 63, 64, 127, 128, 511, 512, 1023, 1024};
#ifdef STAMPWRIGHT_SANITIZED
    const std::uint64_t steps = 16;
#else
    const std::uint64_t steps = 64;
#endif
    for (std::uint64_t i = 1; i <= steps; ++i) limits.push_back(original.size() * i / steps - (i == steps ? 1 : 0));

    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        folder.Empty();
        WriteFileBytes(target, original);
        const TToolRun run = RunTool(target, {limit});
        EXPECT_EQ(run.Signal, 0) << "the program was ended by signal " << run.Signal;
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_NE(run.Err.find("Application Error"), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("EWriteError"), std::string::npos) << run.Err;
        EXPECT_EQ(ReadFileBytes(target), original);
        EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"app.exe"});
    }
    std::printf("%zu runs under a file-size limit refused with exit code 1, target unchanged\n", limits.size());

    // The same limit at the image's size lets the save through.
    folder.Empty();
    WriteFileBytes(target, original);
    const TToolRun run = RunTool(target, {original.size() + 65536});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(ReadFileBytes(folder / "app.~exe"), original);
}

}  // namespace
}  // namespace swrel
