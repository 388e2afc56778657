// Bad input end to end: a corpus of malformed images made from a real one
// (truncated inside each structure, offsets and counts out of range,
// resource directories that loop, version blocks whose lengths overrun),
// each given to the program. Every one must be refused with exit code 1 and
// a failure report that names one of the system's failures and says what is
// wrong, and the file must be left untouched with nothing beside it. The
// same corpus, and a few damages of the 64-bit header, made from a 64-bit
// image go through the library's update with PE32+ opened (the program
// itself refuses every 64-bit image).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/stampwright/pe_version_info.h"
#include "app/stampwright/version_update.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/reliability/reliability_support.h"

namespace swrel {
namespace {

std::uint32_t Get16(const TBytes& b, std::size_t at) { return static_cast<std::uint32_t>(b.at(at) | (b.at(at + 1) << 8)); }
std::uint32_t Get32(const TBytes& b, std::size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }
void Put16(TBytes& b, std::size_t at, std::uint32_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

// Where the structures of the base image lie, found by walking it.
struct TPlaces {
    std::size_t peHeader = 0, fileHeader = 0, optionalHeader = 0, sectionTable = 0, sectionCount = 0;
    std::size_t directories = 0;  // the first data-directory entry: 96 (PE32) or 112 (PE32+) into the optional header
    std::size_t symbolTable = 0, stringTable = 0;
    std::size_t firstSectionData = 0;
    std::size_t resourceHeader = 0;     // the section header of the resource section
    std::size_t resourceDirectory = 0;  // file offset of the root directory
    std::uint32_t resourceRva = 0;
    std::size_t versionTypeEntry = 0;   // the root's entry for type 16
    std::size_t versionNameDir = 0;     // the directory it leads to
    std::size_t versionLangDir = 0;
    std::size_t versionLeafEntry = 0;   // the language entry
    std::size_t versionDataEntry = 0;   // the data entry it leads to
    std::size_t versionData = 0;        // file offset of the version block
};

std::size_t FirstEntry(std::size_t dir) { return dir + 16; }

TPlaces Walk(const TBytes& image) {
    TPlaces p;
    p.peHeader = Get32(image, 0x3C);
    p.fileHeader = p.peHeader + 4;
    p.optionalHeader = p.fileHeader + 20;
    p.sectionCount = Get16(image, p.fileHeader + 2);
    p.sectionTable = p.optionalHeader + Get16(image, p.fileHeader + 16);
    p.symbolTable = Get32(image, p.fileHeader + 8);
    p.stringTable = p.symbolTable + 18 * Get32(image, p.fileHeader + 12);
    p.directories = p.optionalHeader + (Get16(image, p.optionalHeader) == 0x20B ? 112 : 96);
    p.resourceRva = Get32(image, p.directories + 2 * 8);
    p.firstSectionData = Get32(image, p.sectionTable + 20);
    for (std::size_t i = 0; i < p.sectionCount; ++i) {
        const std::size_t h = p.sectionTable + 40 * i;
        const std::uint32_t va = Get32(image, h + 12);
        if (p.resourceRva >= va && p.resourceRva < va + Get32(image, h + 8)) {
            p.resourceHeader = h;
            p.resourceDirectory = Get32(image, h + 20) + (p.resourceRva - va);
        }
    }
    const auto toFile = [&](std::uint32_t offset) { return p.resourceDirectory + (offset & 0x7FFFFFFF); };
    const std::size_t root = p.resourceDirectory;
    const std::size_t entries = Get16(image, root + 12) + Get16(image, root + 14);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t entry = FirstEntry(root) + 8 * e;
        if (Get32(image, entry) == 16) p.versionTypeEntry = entry;
    }
    p.versionNameDir = toFile(Get32(image, p.versionTypeEntry + 4));
    p.versionLangDir = toFile(Get32(image, FirstEntry(p.versionNameDir) + 4));
    p.versionLeafEntry = FirstEntry(p.versionLangDir);
    p.versionDataEntry = toFile(Get32(image, p.versionLeafEntry + 4));
    p.versionData = Get32(image, p.versionDataEntry) - p.resourceRva + p.resourceDirectory;
    return p;
}

struct TCase {
    const char* Name;
    std::function<void(TBytes&, const TPlaces&)> Damage;
};

void Cut(TBytes& b, std::size_t size) { b.resize(size); }

// The version block's children: the root header is 6 bytes, its key
// "VS_VERSION_INFO" 32 bytes, padding to 40, the 52-byte fixed information;
// the first child (StringFileInfo) follows at 92.
constexpr std::size_t kFirstChild = 92;

const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = {
        // ---- truncations, one inside each structure ----
        {"empty file", [](TBytes& b, const TPlaces&) { Cut(b, 0); }},
        {"cut inside the DOS header", [](TBytes& b, const TPlaces&) { Cut(b, 0x20); }},
        {"cut inside the PE signature", [](TBytes& b, const TPlaces& p) { Cut(b, p.peHeader + 2); }},
        {"cut inside the file header", [](TBytes& b, const TPlaces& p) { Cut(b, p.fileHeader + 10); }},
        {"cut inside the optional header", [](TBytes& b, const TPlaces& p) { Cut(b, p.optionalHeader + 100); }},
        {"cut inside the section table", [](TBytes& b, const TPlaces& p) { Cut(b, p.sectionTable + 40 * 3 + 5); }},
        {"cut inside the first section", [](TBytes& b, const TPlaces& p) { Cut(b, p.firstSectionData + 16); }},
        {"cut inside the resource directory", [](TBytes& b, const TPlaces& p) { Cut(b, p.resourceDirectory + 20); }},
        {"cut inside the version block", [](TBytes& b, const TPlaces& p) { Cut(b, p.versionData + 100); }},
        {"cut inside the string table", [](TBytes& b, const TPlaces& p) { Cut(b, p.stringTable + 9); }},
        {"last byte missing", [](TBytes& b, const TPlaces&) { Cut(b, b.size() - 1); }},
        // ---- offsets out of range ----
        {"PE header offset past the end", [](TBytes& b, const TPlaces&) { Put32(b, 0x3C, 0x7FFFFFF0); }},
        {"PE header offset negative", [](TBytes& b, const TPlaces&) { Put32(b, 0x3C, 0x80000000); }},
        {"section data past the end",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.sectionTable + 20, 0x7FFFFE00); }},
        {"section raw size past the end",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.resourceHeader + 16, 0x7FFFFE00); }},
        {"resource directory outside every section",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.directories + 16, 0x7FFF0000); }},
        {"resource subdirectory past its section",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionTypeEntry + 4, 0x80000000u | 0x00FFFFF0); }},
        {"resource name string past its section",
         [](TBytes& b, const TPlaces& p) {
             // The root's first entry becomes a named one, its name far away.
             const std::size_t root = p.resourceDirectory;
             const std::uint32_t count = Get16(b, root + 12) + Get16(b, root + 14);
             Put16(b, root + 12, 1);
             Put16(b, root + 14, count - 1);
             Put32(b, FirstEntry(root), 0x80000000u | 0x00FFFFF0);
         }},
        {"resource data entry past its section",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionLeafEntry + 4, 0x00FFFFF0); }},
        {"resource data outside the image",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionDataEntry, 0x7FFFFFF0); }},
        {"resource data size past its section",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionDataEntry + 4, 0x7FFFFFF0); }},
        // ---- counts out of range ----
        {"section count beyond the table", [](TBytes& b, const TPlaces& p) { Put16(b, p.fileHeader + 2, 0xFFFF); }},
        {"optional header size beyond the file",
         [](TBytes& b, const TPlaces& p) { Put16(b, p.fileHeader + 16, 0xFFFF); }},
        {"string table length beyond the file", [](TBytes& b, const TPlaces& p) { Put32(b, p.stringTable, 0x7FFFFFF0); }},
        {"resource entry count beyond the section",
         [](TBytes& b, const TPlaces& p) { Put16(b, p.resourceDirectory + 14, 0xFFFF); }},
        {"resource entry count beyond a subdirectory",
         [](TBytes& b, const TPlaces& p) { Put16(b, p.versionLangDir + 14, 0xFFFF); }},
        // ---- resource directories that loop ----
        {"resource type pointing back to the root",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionTypeEntry + 4, 0x80000000u); }},
        {"resource name pointing back to its own directory",
         [](TBytes& b, const TPlaces& p) {
             Put32(b, FirstEntry(p.versionNameDir) + 4,
                   0x80000000u | static_cast<std::uint32_t>(p.versionNameDir - p.resourceDirectory));
         }},
        {"resource language pointing back to the root",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionLeafEntry + 4, 0x80000000u); }},
        // ---- version blocks whose lengths overrun ----
        {"version block longer than its resource",
         [](TBytes& b, const TPlaces& p) { Put16(b, p.versionData, 0xFFFF); }},
        {"version block resource cut short",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.versionDataEntry + 4, 100); }},
        {"string file info longer than the block",
         [](TBytes& b, const TPlaces& p) { Put16(b, p.versionData + kFirstChild, 0xFFF0); }},
        {"string table longer than its parent",
         [](TBytes& b, const TPlaces& p) {
             const std::size_t table = p.versionData + kFirstChild + 36;  // after "StringFileInfo"
             Put16(b, table, 0xFFF0);
         }},
        {"string entry longer than its table",
         [](TBytes& b, const TPlaces& p) {
             const std::size_t entry = p.versionData + kFirstChild + 36 + 24;  // after "040904B0"
             Put16(b, entry, 0x7FF0);
         }},
    };
    return cases;
}

std::string ClassOfReport(const std::string& err) {
    const std::string lead = "Exception ";
    const auto at = err.find(lead);
    if (at == std::string::npos) return {};
    const auto end = err.find(' ', at + lead.size());
    return err.substr(at + lead.size(), end - at - lead.size());
}

// Runs every case on the base image and checks the refusal.
void CheckRefusals(const std::vector<TCase>& cases) {
    const TBytes base = ReadFileBytes(FixturePath("hello.exe"));
    const TPlaces places = Walk(base);
    // The walk found the structures the cases damage.
    ASSERT_NE(places.resourceDirectory, 0u);
    ASSERT_NE(places.versionTypeEntry, 0u);
    ASSERT_EQ(Get16(base, places.versionData + kFirstChild + 6), 'S');      // "StringFileInfo"
    ASSERT_EQ(Get16(base, places.versionData + kFirstChild + 36 + 6), '0');  // "040904B0"

    TScratchFolder folder;
    const std::string target = folder / "bad.exe";
    // The undamaged image goes through, so each refusal is the damage's.
    WriteFileBytes(target, base);
    ASSERT_EQ(RunTool(target).ExitCode, 0);

    const std::vector<std::string> ourFailures = {"Exception", "EPEException", "EReadError", "EConvertError",
                                                  "ERangeError", "EListError", "EStreamError"};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBytes image = base;
        c.Damage(image, places);
        ASSERT_NE(image, base);
        folder.Empty();
        WriteFileBytes(target, image);

        const TToolRun run = RunTool(target);
        EXPECT_EQ(run.Signal, 0);
        EXPECT_EQ(run.ExitCode, 1) << run.Err;
        EXPECT_NE(run.Err.find("Application Error"), std::string::npos) << run.Err;
        const std::string failure = ClassOfReport(run.Err);
        EXPECT_NE(std::find(ourFailures.begin(), ourFailures.end(), failure), ourFailures.end())
            << "not one of the system's failures: " << run.Err;
        // A clear message is the system's own and says what is wrong with
        // the file: not a library's internals, and not the save's check of
        // its own output, which blames the program.
        for (const char* internal :
             {"std::", "_M_", "basic_string", "vector", "Unknown failure", "bad_alloc", "Internal check failed"}) {
            EXPECT_EQ(run.Err.find(internal), std::string::npos) << run.Err;
        }
        EXPECT_EQ(ReadFileBytes(target), image);
        EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"bad.exe"});
        std::string message = run.Err.substr(run.Err.find('\n', run.Err.find("Exception ")) + 1);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        std::printf("  %-48s %s: %s\n", c.Name, failure.c_str(), message.c_str());
    }
}

TEST(MalformedImages, EachIsRefusedWithExitOneAClearMessageAndTheFileUntouched) { CheckRefusals(Cases()); }

// Damages that only a PE32+ header can have: its directories lie 16 bytes
// further on, after its 64-bit fields.
const std::vector<TCase>& PE32PlusCases() {
    static const std::vector<TCase> cases = {
        {"PE32+ optional header shorter than its fixed fields",
         [](TBytes& b, const TPlaces& p) { Put16(b, p.fileHeader + 16, 104); }},
        {"PE32+ directory count past the optional header",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.directories - 4, 17); }},
        {"cut inside the PE32+ stack and heap sizes", [](TBytes& b, const TPlaces& p) { Cut(b, p.optionalHeader + 90); }},
        {"PE32+ directory count at its largest",
         [](TBytes& b, const TPlaces& p) { Put32(b, p.directories - 4, 0xFFFFFFFF); }},
    };
    return cases;
}

// The library's update of a 64-bit image with PE32+ opened, as the program
// runs it on a PE32 one: the failure is one of the system's, with a clear
// message, and the file stays as it was with nothing beside it.
std::optional<std::string> UpdateRefusal(const std::string& target) {
    sw::TPEVersionInfo info;
    info.CompanyName = u"Malformed";
    info.FileVersion = u"1.2.3.4";
    sw::TPEResourceModule module;
    module.SetOpensPE32Plus(true);
    try {
        sw::ApplyVersionInfo(module, sw::Utf16FromNative(target), info);
    } catch (const sw::Exception& e) {
        return std::string(e.ClassName()) + ": " + e.what();
    }
    return std::nullopt;
}

TEST(MalformedImages, DamagedPE32PlusImagesAreRefusedClearlyAndTheFileUntouched) {
    const TBytes base = ReadFileBytes(FixturePath("x64/showver64.exe"));
    const TPlaces places = Walk(base);
    ASSERT_EQ(Get16(base, places.optionalHeader), 0x20Bu);
    ASSERT_NE(places.versionTypeEntry, 0u);
    ASSERT_NE(places.symbolTable, 0u);
    ASSERT_EQ(Get16(base, places.versionData + kFirstChild + 6), 'S');      // "StringFileInfo"
    ASSERT_EQ(Get16(base, places.versionData + kFirstChild + 36 + 6), '0');  // "040904B0"

    TScratchFolder folder;
    const std::string target = folder / "bad.exe";
    WriteFileBytes(target, base);
    ASSERT_EQ(UpdateRefusal(target), std::nullopt);

    std::vector<TCase> cases = Cases();
    for (const TCase& c : PE32PlusCases()) cases.push_back(c);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBytes image = base;
        c.Damage(image, places);
        ASSERT_NE(image, base);
        folder.Empty();
        WriteFileBytes(target, image);
        const auto refusal = UpdateRefusal(target);
        ASSERT_TRUE(refusal.has_value()) << "the damaged image was stamped";
        for (const char* internal :
             {"std::", "_M_", "basic_string", "vector", "Unknown failure", "bad_alloc", "Internal check failed"}) {
            EXPECT_EQ(refusal->find(internal), std::string::npos) << *refusal;
        }
        EXPECT_EQ(ReadFileBytes(target), image);
        EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"bad.exe"});
        std::printf("  %-52s %s\n", c.Name, refusal->c_str());
    }
}


}  // namespace
}  // namespace swrel
