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

#include "pe/rsrc/pe_resource_module.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/image_view.h"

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

// The checkers' rule for a tree that went into a section after the last one
// (afterrsrc.exe's resources cannot grow in place): the stamped image agrees
// outside the resources, and the same image with a byte of the old resource
// section or the new section's flags changed does not.
TEST(ImageViewRule, ATreeInANewLastSectionAgreesAndChangesToItAreFound) {
    const std::vector<std::uint8_t> original = ReadAll(kFixtures / "afterrsrc.exe");
    sw::TPEResourceModule module;
    sw::TMemoryStream in(original);
    module.LoadFromStream(in);
    ASSERT_GT(module.GetResourceCount(), 0);
    sw::TMemoryStream& data = module.GetResourceDetails(0)->Data();
    data.SetSize(data.ByteSize() + 6000);
    sw::TMemoryStream out;
    module.SaveToStream(out);
    const std::vector<std::uint8_t> written = out.Bytes();
    ASSERT_EQ(module.ImageSectionCount(), 8);

    const auto before = swfuzz::ReadImageView(original.data(), original.size());
    ASSERT_TRUE(before.has_value());
    auto differences = [&](const std::vector<std::uint8_t>& image) {
        const auto after = swfuzz::ReadImageView(image.data(), image.size());
        return after ? swfuzz::DifferencesOutsideResources(*before, *after) : std::string("unreadable");
    };
    EXPECT_EQ(differences(written), "");
    const std::size_t oldTree = module.GetImageSection(3)->SectionHeader().PointerToRawData;
    const std::size_t addedFlags = before->SectionTableEnd + 36;  // the new header's Characteristics
    struct TCase {
        std::size_t offset;
        std::uint8_t bit;
        const char* found;
    };
    for (const TCase& c : {TCase{oldTree + 5, 1, "section 3 maps to different bytes"},
                           TCase{addedFlags + 3, 0x20, "not initialized readable data"}}) {
        std::vector<std::uint8_t> changed = written;
        changed[c.offset] ^= c.bit;
        EXPECT_NE(differences(changed).find(c.found), std::string::npos) << differences(changed);
    }
}

}  // namespace
