// Images whose values once drove the program's memory far past the file's
// size, given to the program under a fixed address-space limit (RLIMIT_AS)
// and a generous processor-time guard: a resource tree whose tables overlap,
// names shared by thousands of entries, a huge FileAlignment, a COFF string
// table of millions of empty strings, and a thousand small sections that a
// growing tree pushes along. Each is refused with a message
// saying what is wrong, or stamped, well within both; the wall time is
// printed, not judged. An overlay several times what a tighter limit leaves
// the program is stamped, byte for byte as a stamp from memory writes it.
// Also a symbol table pointer left past the end of the
// file, which is no table at all and stays as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/reliability/reliability_support.h"

namespace swrel {
namespace {

std::uint32_t Get32(const TBytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (b.at(at + 3) << 24));
}
void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

// The program's whole address space: its code and libraries take about
// 20 MiB of it, and the largest input here is 16 MiB.
constexpr std::uint64_t kAddressSpace = std::uint64_t{160} << 20;
constexpr std::uint64_t kCpuSeconds = 20;

TToolRun RunBounded(const std::string& target, const char* what) {
    const auto start = std::chrono::steady_clock::now();
    const TToolRun run = RunTool(target, {.AddressSpaceLimit = kAddressSpace, .CpuSecondsLimit = kCpuSeconds});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("  %-40s exit %d in %.3f s\n", what, run.ExitCode, took.count());
    return run;
}

struct THelloPlaces {
    std::size_t coffHeader, optionalHeader;
};
THelloPlaces PlacesIn(const TBytes& image) {
    const std::size_t lfanew = Get32(image, 0x3C);
    return {lfanew + 4, lfanew + 24};
}

TEST(MemoryBound, ImagesThatWouldTakeFarMoreMemoryThanTheirSizeAreRefused) {
#ifdef STAMPWRIGHT_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    struct TCase {
        const char* what;
        TBytes image;
        const char* message;
    };
    const TCase cases[] = {
        {"overlapping resource tables", ReadFileBytes(FixturePath("bounds/rsrc_overlap.exe")),
         "add up to more bytes than the resource section holds (81760 bytes): they overlap"},
        {"one resource name shared by 8000 entries", ReadFileBytes(FixturePath("bounds/rsrc_shared_name.exe")),
         "or are read more than once"},
        // Stamped, it would pad its one section to 128 MiB.
        {"FileAlignment 0x8000000", ReadFileBytes(FixturePath("bounds/file_alignment.exe")),
         "FileAlignment 0x8000000 is"},
    };
    TScratchFolder folder;
    const std::string target = folder / "bad.exe";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        folder.Empty();
        WriteFileBytes(target, c.image);
        const TToolRun run = RunBounded(target, c.what);
        EXPECT_EQ(run.Signal, 0);
        EXPECT_EQ(run.ExitCode, 1) << run.Err;
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
        EXPECT_EQ(ReadFileBytes(target), c.image);
        EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"bad.exe"});
    }
}

// Sections that must move in the file keep the spacing they had: 1000
// one-byte sections packed after the resources, with FileAlignment 64 KiB,
// all move by one distance instead of each taking a whole alignment.
TEST(MemoryBound, ManySmallSectionsMoveByOneDistance) {
#ifdef STAMPWRIGHT_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    const TBytes image = ReadFileBytes(FixturePath("bounds/many_sections.exe"));
    ASSERT_FALSE(image.empty());
    TScratchFolder folder;
    const std::string target = folder / "many.exe";
    WriteFileBytes(target, image);
    const TToolRun run = RunBounded(target, "1000 small sections after .rsrc");
    EXPECT_EQ(run.Signal, 0);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const TBytes stamped = ReadFileBytes(target);
    // The tree grows by less than one alignment here.
    EXPECT_LE(stamped.size(), image.size() + 2 * 0x10000);
    const THelloPlaces places = PlacesIn(image);
    const std::size_t table = places.optionalHeader + 224;
    const std::size_t count = stamped.at(places.coffHeader + 2) | (stamped.at(places.coffHeader + 3) << 8);
    ASSERT_EQ(count, 1001u);
    const std::uint32_t shift = Get32(stamped, table + 40 + 20) - Get32(image, table + 40 + 20);
    EXPECT_GT(shift, 0u);
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t was = Get32(image, table + 40 * i + 20);
        const std::uint32_t now = Get32(stamped, table + 40 * i + 20);
        ASSERT_EQ(now - was, shift) << "section " << i;
        ASSERT_EQ(stamped.at(now), image.at(was)) << "section " << i;
    }
}

TEST(MemoryBound, AHugeStringTableOfEmptyStringsIsStampedAndKept) {
#ifdef STAMPWRIGHT_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    // hello.exe ends with its COFF string table: 16 MiB of zero bytes more
    // make it 16 million empty strings.
    TBytes image = ReadFileBytes(FixturePath("hello.exe"));
    const THelloPlaces places = PlacesIn(image);
    const std::size_t strings = Get32(image, places.coffHeader + 8) + 18 * std::size_t{Get32(image, places.coffHeader + 12)};
    ASSERT_EQ(strings + Get32(image, strings), image.size());
    const std::size_t extra = std::size_t{16} << 20;
    Put32(image, strings, static_cast<std::uint32_t>(image.size() + extra - strings));
    image.resize(image.size() + extra);

    TScratchFolder folder;
    const std::string target = folder / "big.exe";
    WriteFileBytes(target, image);
    const TToolRun run = RunBounded(target, "16 million empty COFF strings");
    EXPECT_EQ(run.Signal, 0);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const TBytes stamped = ReadFileBytes(target);
    ASSERT_GE(stamped.size(), image.size());
    EXPECT_NE(stamped, image);
    // The symbol and string tables come along whole at the end of the file.
    const std::size_t tables = Get32(stamped, places.coffHeader + 8);
    const std::size_t before = Get32(image, places.coffHeader + 8);
    ASSERT_EQ(stamped.size() - tables, image.size() - before);
    EXPECT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(before), image.end(),
                           stamped.begin() + static_cast<std::ptrdiff_t>(tables)));
}

TEST(MemoryBound, AnOverlaySeveralTimesTheLimitIsStampedFromTheFile) {
#ifdef STAMPWRIGHT_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    // A tighter limit than above, and an overlay four times the whole limit:
    // the overlay must go from the file to the new one in pieces.
    constexpr std::uint64_t kTightAddressSpace = std::uint64_t{32} << 20;
    constexpr std::size_t kOverlay = std::size_t{128} << 20;
    TBytes image = ReadFileBytes(FixturePath("hello.exe"));
    const std::size_t overlayAt = image.size();
    image.resize(overlayAt + kOverlay);
    std::uint32_t state = 1;
    for (std::size_t i = overlayAt; i < image.size(); ++i) {
        state = state * 1103515245u + 12345u;
        image[i] = static_cast<std::uint8_t>(state >> 24);
    }
    TScratchFolder folder;
    const std::string target = folder / "big.exe";
    WriteFileBytes(target, image);
    const TBytes reference = StampedInMemory(target);

    const auto start = std::chrono::steady_clock::now();
    const TToolRun run = RunTool(target, {.AddressSpaceLimit = kTightAddressSpace, .CpuSecondsLimit = kCpuSeconds});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("  %-40s exit %d in %.3f s\n", "128 MiB overlay under 32 MiB", run.ExitCode, took.count());
    EXPECT_EQ(run.Signal, 0);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(ReadFileBytes(target) == reference);
    EXPECT_TRUE(ReadFileBytes(folder / "big.~exe") == image);
}

TEST(StaleSymbolTable, APointerPastTheEndIsStampedAndKeptAsItWas) {
    // hello.exe cut after its last section, as a tool that drops the symbol
    // table without clearing its pointer leaves it.
    TBytes image = ReadFileBytes(FixturePath("hello.exe"));
    const THelloPlaces places = PlacesIn(image);
    const std::uint32_t pointer = Get32(image, places.coffHeader + 8);
    image.resize(pointer);

    TScratchFolder folder;
    const std::string target = folder / "cut.exe";
    WriteFileBytes(target, image);
    const TToolRun run = RunTool(target);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const TBytes stamped = ReadFileBytes(target);
    EXPECT_NE(stamped, image);
    EXPECT_EQ(Get32(stamped, places.coffHeader + 8), pointer);
    EXPECT_EQ(Get32(stamped, places.coffHeader + 12), Get32(image, places.coffHeader + 12));
}

}  // namespace
}  // namespace swrel
