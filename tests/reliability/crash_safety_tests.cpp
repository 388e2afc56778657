// Crash safety of the save: the program runs on a large image (tens of MB)
// and is killed with SIGKILL at a spread of moments over its run, many
// times. After every kill the target must be either the complete original or
// the complete new image, and the original content must still be there:
// in the target, or, once the new image has replaced it, in the backup.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "tests/reliability/reliability_support.h"

namespace swrel {
namespace {

#ifdef STAMPWRIGHT_SANITIZED
constexpr std::size_t kOverlayBytes = 8u << 20;
constexpr int kKills = 12;
#else
constexpr std::size_t kOverlayBytes = 24u << 20;
constexpr int kKills = 36;
#endif

// A real image with a large block of data after its sections, which the
// program carries over unchanged: the save writes all of it.
TBytes LargeImage() {
    TBytes image = ReadFileBytes(FixturePath("hello.exe"));
    std::uint32_t state = 0x12345678u;
    const std::size_t start = image.size();
    image.resize(start + kOverlayBytes);
    std::uint8_t* p = image.data() + start;
    for (std::size_t i = 0; i < kOverlayBytes; ++i) {
        state = state * 1664525u + 1013904223u;
        p[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

void SleepFor(std::chrono::nanoseconds delay) {
    timespec ts{static_cast<time_t>(delay.count() / 1000000000), static_cast<long>(delay.count() % 1000000000)};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

TEST(CrashSafety, AKilledSaveLeavesTheCompleteOriginalOrTheCompleteNewImage) {
    const TBytes original = LargeImage();
    TScratchFolder folder;
    const std::string target = folder / "app.exe";
    const std::string backup = folder / "app.~exe";

    // The new image, and how long a whole run takes (the quickest of three,
    // so that the kills fall inside the runs even on a busy machine).
    std::chrono::steady_clock::duration runTime = std::chrono::hours(1);
    TBytes updated;
    for (int run = 0; run < 3; ++run) {
        folder.Empty();
        WriteFileBytes(target, original);
        const auto started = std::chrono::steady_clock::now();
        const TToolRun reference = RunTool(target);
        runTime = std::min(runTime, std::chrono::steady_clock::now() - started);
        ASSERT_EQ(reference.ExitCode, 0) << reference.Err;
        updated = ReadFileBytes(target);
        ASSERT_NE(updated, original);
    }

    std::mt19937 jitter{std::random_device{}()};
    int killed = 0;
    int foundOriginal = 0;
    int foundNew = 0;
    int leftovers = 0;
    for (int i = 0; i < kKills; ++i) {
        folder.Empty();
        WriteFileBytes(target, original);
        // Moments spread evenly over a whole run, from its start to its end,
        // each somewhere in its own slice so that every run of the test
        // tries other moments.
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(runTime) / kKills;
        const auto delay = slice * i + slice * static_cast<long>(jitter() % 1000) / 1000;
        SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay.count() / 1000) + " us");
        const pid_t pid = StartTool(target);
        SleepFor(delay);
        ::kill(pid, SIGKILL);
        if (WaitTool(pid)) ++killed;

        const TBytes now = ReadFileBytes(target);
        const bool isOriginal = now == original;
        const bool isNew = now == updated;
        EXPECT_TRUE(isOriginal || isNew) << "the target is neither the original nor the new image ("
                                         << now.size() << " bytes)";
        foundOriginal += isOriginal;
        foundNew += isNew;
        if (isNew) {
            ASSERT_TRUE(FileExistsAt(backup));
            EXPECT_EQ(ReadFileBytes(backup), original) << "the new image is in place but the original is lost";
        } else if (FileExistsAt(backup)) {
            EXPECT_EQ(ReadFileBytes(backup), original);
        }
        // A killed run cannot clean up; what it leaves can only be its own
        // temporary file, never a second copy under another name. The next
        // save of the target removes it.
        bool left = false;
        for (const std::string& name : FolderEntries(folder.Path())) {
            if (name == "app.exe" || name == "app.~exe") continue;
            EXPECT_EQ(name.rfind(".app.exe.sw", 0), 0u) << "unexpected file " << name;
            ++leftovers;
            left = true;
        }
        if (left) {
            const TToolRun next = RunTool(target);
            EXPECT_EQ(next.ExitCode, 0) << next.Err;
            EXPECT_EQ(ReadFileBytes(target), updated);
            EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"app.exe", "app.~exe"}));
        }
    }
    std::printf("%d kills during the run (%d after it had ended) over %lld ms: target original %d times, new %d "
                "times, never anything else; %d temporary files left by killed runs, each removed by the next "
                "save\n",
                killed, kKills - killed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(runTime).count()),
                foundOriginal, foundNew, leftovers);
    RecordProperty("kills", killed);
    // Enough kills must have hit a running program, or the test proved
    // nothing; timing on a shared machine varies, so a quarter is the bar.
    EXPECT_GE(killed, kKills / 4);

    // What a killed run leaves does not stand in the way of the next one.
    const TBytes before = ReadFileBytes(target);
    const TToolRun again = RunTool(target);
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(ReadFileBytes(backup), before);
}

}  // namespace
}  // namespace swrel
