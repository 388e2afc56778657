// Failures injected into the save, in process: the stream under the image
// writer fails after N bytes, for N across the whole image. Every such save
// must fail with one of the system's failures; the module must come out
// able to write the very same image afterwards; and through the file save
// the target must stay byte for byte as it was, with nothing left beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "app/stampwright/version_update.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/reliability/reliability_support.h"

namespace swrel {
namespace {

using TFailure = TFailAfterStream::TFailure;

// The program's module, whose image writer can be made to see a failing
// stream or one that inverts a byte, and whose file save can be kept in
// memory.
class TFaultModule : public sw::TPEResourceModule {
public:
    std::optional<std::uint64_t> Limit;
    TFailure Failure = TFailure::ShortWrite;
    bool Injected = false;
    // When set, the byte written at this offset is inverted.
    std::optional<std::uint64_t> FlipAt;
    // When set, SaveToFile writes here instead of to the file.
    TBytes* Capture = nullptr;
    // Run before the image is written and after it is written.
    std::function<void()> BeforeWrite, AfterWrite;

    void SaveToStream(sw::TStream& s) override {
        Injected = false;
        if (BeforeWrite) BeforeWrite();
        if (FlipAt) {
            TFlipByteStream flipping(s, *FlipAt);
            try {
                sw::TPEResourceModule::SaveToStream(flipping);
            } catch (...) {
                Injected = flipping.Flipped();
                throw;
            }
            Injected = flipping.Flipped();
        } else if (!Limit) {
            sw::TPEResourceModule::SaveToStream(s);
        } else {
            TFailAfterStream failing(s, *Limit, Failure);
            try {
                sw::TPEResourceModule::SaveToStream(failing);
            } catch (...) {
                Injected = failing.Failed();
                throw;
            }
            Injected = failing.Failed();
        }
        if (AfterWrite) AfterWrite();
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

// ---- an overlay that a load leaves in the file ----

// hello.exe, which ends with its COFF string table, with an overlay of
// pseudo-random bytes after it, long enough that a load leaves it in the
// file and a save copies it from there.
constexpr std::size_t kOverlay = std::size_t{3} << 20;

TBytes WithOverlay(std::size_t overlay) {
    TBytes image = ReadFileBytes(FixturePath("hello.exe"));
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < overlay; ++i) {
        state = state * 1103515245u + 12345u;
        image.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    return image;
}

TEST(StreamedOverlay, IsLeftInTheFileAndStampedAsFromMemory) {
    const TBytes image = WithOverlay(kOverlay);
    TScratchFolder folder;
    const std::string target = folder / "app.exe";
    WriteFileBytes(target, image);
    const TBytes reference = StampedInMemory(target);
    ASSERT_GE(reference.size(), image.size());
    ASSERT_TRUE(std::equal(image.end() - static_cast<std::ptrdiff_t>(kOverlay), image.end(),
                           reference.end() - static_cast<std::ptrdiff_t>(kOverlay)));

    TFaultModule module;
    sw::ApplyVersionInfo(module, sw::Utf16FromNative(target), VersionInfoOfList());
    ASSERT_NE(module.SourceTail(), nullptr);
    EXPECT_EQ(module.SourceTail()->length, kOverlay);
    EXPECT_EQ(ReadFileBytes(target), reference);
    EXPECT_EQ(ReadFileBytes(folder / "app.~exe"), image);

    // After the save the overlay is found in the new file: saved again, the
    // module writes the same image, its previous one the backup.
    module.SaveToFile(sw::Utf16FromNative(target));
    EXPECT_EQ(ReadFileBytes(target), reference);
    EXPECT_EQ(ReadFileBytes(folder / "app.~exe"), reference);
}

TEST(StreamedOverlay, AFileChangedWhileItIsStampedIsRefused) {
    struct TCase {
        const char* what;
        bool afterWrite;  // else before anything is written
        bool sameSize;    // one byte changed and a later write time, else a byte appended
        bool toOther;     // the result goes to another file
        bool small;       // no overlay: the load holds all of the file
    };
    const TCase cases[] = {
        {"grown before the save", false, false, false, false},
        {"changed in place after the write", true, true, false, false},
        {"grown after the write, result to another file", true, false, true, false},
        {"without overlay, changed in place after the write", true, true, false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TBytes image = c.small ? ReadFileBytes(FixturePath("hello.exe")) : WithOverlay(kOverlay);
        TScratchFolder folder;
        const std::string source = folder / "app.exe";
        const std::string other = folder / "out.exe";
        WriteFileBytes(source, image);
        TBytes changed = image;
        const auto change = [&] {
            if (c.sameSize) {
                changed[changed.size() - 5] ^= 0x5A;
                WriteFileBytes(source, changed);
                std::filesystem::last_write_time(
                    source, std::filesystem::last_write_time(source) + std::chrono::seconds(2));
            } else {
                changed.push_back(0);
                WriteFileBytes(source, changed);
            }
        };
        TFaultModule module;
        (c.afterWrite ? module.AfterWrite : module.BeforeWrite) = change;
        module.LoadFromFile(sw::Utf16FromNative(source));
        ASSERT_EQ(module.SourceTail() == nullptr, c.small);
        try {
            module.SaveToFile(sw::Utf16FromNative(c.toOther ? other : source));
            ADD_FAILURE() << "the save went through";
        } catch (const sw::EReadError& e) {
            EXPECT_NE(std::string(e.what()).find("was changed by another program since it was read"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(ReadFileBytes(source), changed);
        EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"app.exe"});
    }
}

TEST(StreamedOverlay, AFaultInTheCopiedBytesFailsTheSaveAndLeavesTheFile) {
    const TBytes image = WithOverlay(kOverlay);
    TScratchFolder folder;
    const std::string target = folder / "app.exe";
    WriteFileBytes(target, image);
    const TBytes reference = StampedInMemory(target);
    const std::uint64_t tail = reference.size() - kOverlay;
    ASSERT_TRUE(std::equal(image.end() - static_cast<std::ptrdiff_t>(kOverlay), image.end(),
                           reference.begin() + static_cast<std::ptrdiff_t>(tail)));

    struct TCase {
        std::optional<std::uint64_t> limit;
        TFailure failure = TFailure::ShortWrite;
        std::optional<std::uint64_t> flip;
        const char* message;
    };
    const char* const kDiffers = "Internal check failed: the bytes after the last section differ from the original";
    const TCase cases[] = {
        {tail, TFailure::ShortWrite, {}, "Stream write error"},
        {tail + kOverlay / 2 + 1, TFailure::WriteRaises, {}, "Stream write error"},
        {tail + kOverlay - 1, TFailure::ShortWrite, {}, "Stream write error"},
        {{}, {}, tail, kDiffers},
        {{}, {}, tail + kOverlay / 3, kDiffers},
        {{}, {}, tail + kOverlay - 1, kDiffers},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit.value_or(0)) + ", flip " + std::to_string(c.flip.value_or(0)));
        folder.Empty();
        WriteFileBytes(target, image);
        TFaultModule module;
        module.Limit = c.limit;
        module.Failure = c.failure;
        module.FlipAt = c.flip;
        try {
            sw::ApplyVersionInfo(module, sw::Utf16FromNative(target), VersionInfoOfList());
            ADD_FAILURE() << "the save went through";
        } catch (const sw::Exception& e) {
            EXPECT_TRUE(module.Injected);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFileBytes(target), image);
        EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"app.exe"});
    }
}

}  // namespace
}  // namespace swrel
