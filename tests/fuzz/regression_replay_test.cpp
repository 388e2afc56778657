// Replays the fuzz targets' seed corpora and every input that ever made a
// target fail (regressions/<target>/) through the target code, so that the
// properties the fuzzers check hold in every normal and sanitizer run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using TTarget = swfuzz::TOutcome (*)(const std::uint8_t*, std::size_t);

std::vector<std::uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The regular files of the folders, in a stable order; missing folders and
// the README give nothing.
std::vector<fs::path> InputsIn(const std::vector<fs::path>& folders, const std::vector<std::string>& extensions) {
    std::vector<fs::path> files;
    for (const auto& folder : folders) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
            const std::string ext = entry.path().extension().string();
            if (!extensions.empty() && std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) {
                continue;
            }
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs every input through the target; returns how many went the whole way
// through the target's checks.
std::size_t Replay(TTarget target, const std::vector<fs::path>& inputs) {
    std::size_t checked = 0;
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.string());
        const std::vector<std::uint8_t> bytes = ReadAll(path);
        try {
            if (target(bytes.data(), bytes.size()) == swfuzz::TOutcome::Checked) ++checked;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "finding on " << path << ": " << e.what();
        }
    }
    return checked;
}

const fs::path kFuzzDir = STAMPWRIGHT_FUZZ_DIR;
const fs::path kFixtures = STAMPWRIGHT_FIXTURES_DIR;
const fs::path kVersionBlocks = STAMPWRIGHT_VERSIONINFO_DATA_DIR;

TEST(FuzzRegressions, VersionBlockTargetHoldsOnSeedsAndPastFindings) {
    EXPECT_GT(Replay(swfuzz::VersionBlockTarget, InputsIn({kVersionBlocks}, {".bin"})), 0u);
    Replay(swfuzz::VersionBlockTarget, InputsIn({kFuzzDir / "regressions" / "version_block"}, {}));
}

TEST(FuzzRegressions, CommandTextTargetHoldsOnSeedsAndPastFindings) {
    EXPECT_GT(Replay(swfuzz::CommandTextTarget, InputsIn({kFuzzDir / "seeds" / "command_text"}, {})), 0u);
    Replay(swfuzz::CommandTextTarget, InputsIn({kFuzzDir / "regressions" / "command_text"}, {}));
}

TEST(FuzzRegressions, ImageLoadTargetHoldsOnSeedsAndPastFindings) {
    EXPECT_GT(Replay(swfuzz::ImageLoadTarget, InputsIn({kFixtures}, {".exe", ".dll"})), 0u);
    // The 64-bit seeds are opened and go the whole way through.
    const auto x64 = InputsIn({kFixtures / "x64"}, {".exe", ".dll"});
    EXPECT_EQ(Replay(swfuzz::ImageLoadTarget, x64), x64.size());
    Replay(swfuzz::ImageLoadTarget, InputsIn({kFuzzDir / "regressions" / "image_load"}, {}));
}

TEST(FuzzRegressions, UpdateTargetHoldsOnSeedsAndPastFindings) {
    EXPECT_GT(Replay(swfuzz::UpdateTarget, InputsIn({kFixtures}, {".exe", ".dll"})), 0u);
    // Some version lists the target picks are refused by the front end; the
    // other 64-bit seeds go the whole way through.
    EXPECT_GT(Replay(swfuzz::UpdateTarget, InputsIn({kFixtures / "x64"}, {".exe", ".dll"})), 0u);
    Replay(swfuzz::UpdateTarget, InputsIn({kFuzzDir / "regressions" / "update"}, {}));
}

TEST(FuzzRegressions, VerstampInputTargetHoldsOnSeedsAndPastFindings) {
    EXPECT_GT(Replay(swfuzz::VerstampInputTarget, InputsIn({kFuzzDir / "seeds" / "verstamp_input"}, {})), 0u);
    Replay(swfuzz::VerstampInputTarget, InputsIn({kFuzzDir / "regressions" / "verstamp_input"}, {}));
}

TEST(FuzzRegressions, ResourceDecoderTargetHoldsOnSeedsAndPastFindings) {
    // Seeds that decode and seeds that are refused alike hold the bounds.
    EXPECT_GT(Replay(swfuzz::ResourceDecoderTarget, InputsIn({kFuzzDir / "seeds" / "resource_decoder"}, {})), 0u);
    Replay(swfuzz::ResourceDecoderTarget, InputsIn({kFuzzDir / "regressions" / "resource_decoder"}, {}));
}

}  // namespace
