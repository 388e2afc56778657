// Failures injected into the save, in process: the stream under the image
// writer fails after N bytes, for N across the whole image. Every such save
// must fail with one of the system's failures; the module must come out
// able to write the very same image afterwards; and through the file save
// the target must stay byte for byte as it was, with nothing left beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/version_update.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/reliability/reliability_support.h"

namespace swrel {
namespace {

using TFailure = TFailAfterStream::TFailure;

// The program's module, whose image writer can be made to see a failing
// stream, and whose file save can be kept in memory.
class TFaultModule : public sw::TPEResourceModule {
public:
    std::optional<std::uint64_t> Limit;
    TFailure Failure = TFailure::ShortWrite;
    bool Injected = false;
    // When set, SaveToFile writes here instead of to the file.
    TBytes* Capture = nullptr;

    void SaveToStream(sw::TStream& s) override {
        Injected = false;
        if (!Limit) {
            sw::TPEResourceModule::SaveToStream(s);
            return;
        }
        TFailAfterStream failing(s, *Limit, Failure);
        try {
            sw::TPEResourceModule::SaveToStream(failing);
        } catch (...) {
            Injected = failing.Failed();
            throw;
        }
        Injected = failing.Failed();
    }

    void SaveToFile(const std::u16string& FileName) override {
        if (Capture == nullptr) {
            sw::TPEResourceModule::SaveToFile(FileName);
            return;
        }
        sw::TMemoryStream stream;
        SaveToStream(stream);
        *Capture = stream.Bytes();
        MarkClean();
    }
};

// Byte counts to fail at: every one through the headers, then a stride that
// lands on every part of the image, then the last few.
std::vector<std::uint64_t> FailurePoints(std::uint64_t total, std::uint64_t dense, std::uint64_t stride) {
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 0; n < total && n < dense; ++n) points.push_back(n);
    for (std::uint64_t n = dense; n < total; n += stride) points.push_back(n);
    for (std::uint64_t n = total > 8 ? total - 8 : 0; n < total; ++n) {
        if (points.empty() || n > points.back()) points.push_back(n);
    }
    return points;
}

struct TSweep {
    const char* Fixture;
    std::uint64_t Dense;   // every byte count below this
    std::uint64_t Stride;  // then every Stride-th
};

void PrintTo(const TSweep& sweep, std::ostream* out) { *out << sweep.Fixture; }

// Under the sanitizers every byte count through the headers, then a stride.
#ifdef STAMPWRIGHT_SANITIZED
const TSweep kSweeps[] = {{"hello.exe", 1024, 509}, {"withdebug.exe", 1024, 509}, {"signed.exe", 1024, 509}};
#else
// One image at every byte count there is, two more at every seventh.
const TSweep kSweeps[] = {{"hello.exe", UINT64_MAX, 1}, {"withdebug.exe", 4096, 7}, {"signed.exe", 4096, 7}};
#endif

class SaveFaults : public ::testing::TestWithParam<TSweep> {};

TEST_P(SaveFaults, EveryFailingWriteIsRefusedAndTheModuleStillWritesTheSameImage) {
    // The program's own update, its save kept in memory as the reference.
    TFaultModule module;
    TBytes reference;
    module.Capture = &reference;
    sw::ApplyVersionInfo(module, sw::Utf16FromNative(FixturePath(GetParam().Fixture)), VersionInfoOfList());
    ASSERT_GT(reference.size(), 0u);
    module.Capture = nullptr;

    std::size_t injected = 0;
    for (const TFailure failure : {TFailure::ShortWrite, TFailure::WriteRaises}) {
        for (const std::uint64_t n : FailurePoints(reference.size(), GetParam().Dense, GetParam().Stride)) {
            module.Limit = n;
            module.Failure = failure;
            sw::TMemoryStream out;
            try {
                module.SaveToStream(out);
                ADD_FAILURE() << "a save that failed after " << n << " bytes reported success";
            } catch (const sw::Exception& e) {
                EXPECT_TRUE(module.Injected) << "failed at " << n << " without the injected failure: " << e.what();
                EXPECT_FALSE(std::string(e.what()).empty());
            }
            ++injected;
        }
    }
    // Nothing of the failed attempts stuck to the module.
    module.Limit.reset();
    sw::TMemoryStream out;
    module.SaveToStream(out);
    EXPECT_EQ(out.Bytes(), reference);
    RecordProperty("injected_failures", static_cast<int>(injected));
    std::printf("%s: %zu injected stream failures refused\n", GetParam().Fixture, injected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SaveFaults, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<TSweep>& param) {
                             std::string name = param.param.Fixture;
                             return name.substr(0, name.find('.'));
                         });

// Through the file save: the failure reaches the caller, the target is the
// original byte for byte, an existing backup is untouched, and no temporary
// file is left.
TEST(SaveFaultsOnFile, AFailingSaveLeavesTheTargetAndItsFolderAsTheyWere) {
    const TBytes original = ReadFileBytes(FixturePath("hello.exe"));
    const TBytes oldBackup = {'o', 'l', 'd'};
    TScratchFolder folder;
    const std::string target = folder / "app.exe";
    const std::string backup = folder / "app.~exe";

    std::size_t checked = 0;
    for (const bool withBackup : {false, true}) {
        for (const TFailure failure : {TFailure::ShortWrite, TFailure::WriteRaises}) {
            for (std::uint64_t n = 0; n < original.size(); n += original.size() / 37 + 1) {
                folder.Empty();
                WriteFileBytes(target, original);
                if (withBackup) WriteFileBytes(backup, oldBackup);
                const std::set<std::string> before = FolderEntries(folder.Path());

                TFaultModule module;
                module.Limit = n;
                module.Failure = failure;
                SCOPED_TRACE("failure after " + std::to_string(n) + " bytes, mode " +
                             std::to_string(static_cast<int>(failure)));
                EXPECT_THROW(sw::ApplyVersionInfo(module, sw::Utf16FromNative(target), VersionInfoOfList()),
                             sw::Exception);
                EXPECT_TRUE(module.Injected);
                EXPECT_EQ(ReadFileBytes(target), original);
                EXPECT_EQ(FolderEntries(folder.Path()), before);
                if (withBackup) {
                    EXPECT_EQ(ReadFileBytes(backup), oldBackup);
                }
                ++checked;
            }
        }
    }
    std::printf("%zu failing file saves left the target and its folder unchanged\n", checked);
}

}  // namespace
}  // namespace swrel
