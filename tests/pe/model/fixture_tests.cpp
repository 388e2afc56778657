// The real images built by a real toolchain, read by the model and compared
// with two independent readers: tests/fixtures/dump.py (pefile) for headers,
// directories and sections, and llvm-readobj for the COFF symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw {
namespace {

// Every test below runs over each of these images in turn. FixturePath also points dump.py and
// llvm-readobj at the same file names.
const char* const kFixtures[] = {"hello.exe",     "hello_stripped.exe", "withdebug.exe", "lib.dll",   "multilang.exe",
                                 "noversion.exe", "lowercase.exe",      "overlay.exe",   "signed.exe"};

// The directory comes from the STAMPWRIGHT_FIXTURES_DIR macro, which must be defined when this
// file is compiled. dump.py is looked up in the same directory.
std::string FixturePath(const std::string& name) { return std::string(STAMPWRIGHT_FIXTURES_DIR) + "/" + name; }

// Output of a shell command, or none when it fails.
std::optional<std::string> Run(const std::string& command) {
    // pclose is the deleter, so the pipe is closed if reading throws. A null result from popen is
    // never passed to it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    // Reads 4096-byte chunks until fread returns 0, which happens at the end of the output or on a
    // read error.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    // The pipe is released first so that it is closed only once. Any nonzero wait status, whether
    // from a failing command or a missing program, throws away the output read so far.
    if (pclose(pipe.release()) != 0) return std::nullopt;
    return out;
}

// Only the exit status matters, since stderr is discarded: success means the interpreter at that
// fixed path can import pefile.
bool HavePefile() { return Run("/usr/bin/python3 -c 'import pefile' 2>/dev/null").has_value(); }
// Unlike the interpreter, llvm-readobj is found through PATH.
bool HaveReadobj() { return Run("llvm-readobj --version >/dev/null 2>&1").has_value(); }

// dump.py's JSON flattened into lines of space-separated words.
const char* const kFlatten = R"PY(
import json, sys
d = json.load(sys.stdin)
print("file_size", d["file_size"])
print("end_of_sections", d["end_of_sections"])
for k, v in d["file_header"].items(): print("fh", k, v)
for k, v in d["optional_header"].items():
    if k != "computed_checksum": print("oh", k, v)
for e in d["data_directories"]: print("dir", e["index"], e["rva"], e["size"])
for i, s in enumerate(d["sections"]):
    print("sec", i, s["name"], s["VirtualSize"], s["VirtualAddress"], s["SizeOfRawData"], s["PointerToRawData"], s["Characteristics"])
)PY";

std::vector<std::vector<std::string>> DumpLines(const std::string& file) {
    // The flattening script is passed inside single quotes, so kFlatten must contain no single
    // quote; both paths are single-quoted as well. A failure anywhere in the pipeline gives no
    // output and therefore no lines.
    const auto out = Run("/usr/bin/python3 '" + FixturePath("dump.py") + "' '" + FixturePath(file) +
                         "' | /usr/bin/python3 -c '" + kFlatten + "'");
    std::vector<std::vector<std::string>> lines;
    if (!out) return lines;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        // Lines are split on whitespace, so a "sec" line has eight words only while the section
        // name has no blanks, which the test asserts.
        for (std::string word; words >> word;) w.push_back(word);
        lines.push_back(w);
    }
    return lines;
}

std::unique_ptr<TPEModule> Load(const std::string& file) {
    auto m = std::make_unique<TPEModule>();
    // An exception thrown while loading ends the current test with a failure.
    m->LoadFromFile(Utf16FromNative(FixturePath(file)));
    return m;
}

// Optional-header fields by the names dump.py uses.
std::map<std::string, std::uint64_t> OptionalFields(const IMAGE_OPTIONAL_HEADER32& h) {
    // Keys must match dump.py's optional_header names. Fields that dump.py prints but that are
    // missing here are skipped by the test, and kFlatten already drops computed_checksum.
    return {{"Magic", h.Magic},
            {"SizeOfCode", h.SizeOfCode},
            {"SizeOfInitializedData", h.SizeOfInitializedData},
            {"SizeOfUninitializedData", h.SizeOfUninitializedData},
            {"AddressOfEntryPoint", h.AddressOfEntryPoint},
            {"BaseOfCode", h.BaseOfCode},
            {"BaseOfData", h.BaseOfData},
            {"ImageBase", h.ImageBase},
            {"SectionAlignment", h.SectionAlignment},
            {"FileAlignment", h.FileAlignment},
            {"SizeOfImage", h.SizeOfImage},
            {"SizeOfHeaders", h.SizeOfHeaders},
            {"CheckSum", h.CheckSum},
            {"Subsystem", h.Subsystem},
            {"DllCharacteristics", h.DllCharacteristics},
            {"NumberOfRvaAndSizes", h.NumberOfRvaAndSizes}};
}

std::map<std::string, std::uint64_t> FileFields(const IMAGE_FILE_HEADER& h) {
    // Unlike the optional header, every "fh" key that dump.py prints must be listed here, or the
    // test asserts.
    return {{"Machine", h.Machine},
            {"NumberOfSections", h.NumberOfSections},
            {"TimeDateStamp", h.TimeDateStamp},
            {"PointerToSymbolTable", h.PointerToSymbolTable},
            {"NumberOfSymbols", h.NumberOfSymbols},
            {"SizeOfOptionalHeader", h.SizeOfOptionalHeader},
            {"Characteristics", h.Characteristics}};
}

// A section name as dump.py prints it: "/N" names resolved through the
// string table, whose entries lie one after another from offset 4.
std::string ResolvedName(const TPEModule& m, const std::string& name) {
    // Walks the entries from offset 4, past the length field, adding each length plus its zero
    // terminator. With entries "abc" and "defgh", "/4" gives "abc" and "/8" gives "defgh". An
    // offset inside a string or past the last one yields a marked name, so the comparison fails
    // visibly. A lone "/" or a name without the slash is kept as is.
    if (name.size() < 2 || name[0] != '/') return name;
    const std::uint64_t target = std::stoull(name.substr(1));
    std::uint64_t offset = 4;
    for (std::int32_t i = 0; i < m.StringTableCount(); ++i) {
        const std::string s = m.GetStringTableEntry(i);
        if (offset == target) return s;
        offset += s.size() + 1;
    }
    return name + " (not in the string table)";
}

// Decimal only. A non-numeric word throws, and gtest reports that as a failure of the test.
std::uint64_t Num(const std::string& s) { return std::stoull(s); }

// The first word of each dump line selects the kind of record. file_size and end_of_sections are
// kept for the end-comment check after the loop.
TEST(RealImages, HeadersDirectoriesAndSectionsMatchPefile) {
    if (!HavePefile()) GTEST_SKIP() << "/usr/bin/python3 with pefile (Debian python3-pefile) is not installed";
    for (const char* file : kFixtures) {
        SCOPED_TRACE(file);
        const auto lines = DumpLines(file);
        ASSERT_FALSE(lines.empty()) << "dump.py gave no output";
        const auto m = Load(file);
        const auto fileFields = FileFields(m->COFFHeader());
        const auto optional = OptionalFields(m->OptionalHeader());
        std::uint64_t fileSize = 0, endOfSections = 0;
        std::size_t sections = 0, directories = 0;
        for (const auto& w : lines) {
            if (w[0] == "file_size") {
                fileSize = Num(w[1]);
            } else if (w[0] == "end_of_sections") {
                endOfSections = Num(w[1]);
            } else if (w[0] == "fh") {
                // An ASSERT here returns from the whole test body, so the remaining fixtures go
                // unchecked after an unknown field.
                ASSERT_TRUE(fileFields.count(w[1])) << w[1];
                EXPECT_EQ(fileFields.at(w[1]), Num(w[2])) << w[1];
            } else if (w[0] == "oh" && optional.count(w[1])) {
                EXPECT_EQ(optional.at(w[1]), Num(w[2])) << w[1];
            } else if (w[0] == "dir") {
                // Directory indices are taken as dump.py numbers them. The count checked after the
                // loop shows that the model has no entries beyond these.
                const auto* d = m->GetDataDirectory(static_cast<std::int32_t>(Num(w[1])));
                EXPECT_EQ(d->VirtualAddress, Num(w[2])) << "directory " << w[1];
                EXPECT_EQ(d->Size, Num(w[3])) << "directory " << w[1];
                ++directories;
            } else if (w[0] == "sec") {
                ASSERT_EQ(w.size(), 8u);
                const TImageSection* s = m->GetImageSection(static_cast<std::int32_t>(Num(w[1])));
                const IMAGE_SECTION_HEADER& h = s->SectionHeader();
                // The model reads a VirtualSize of 0 in the file as SizeOfRawData. For example, 0
                // with a SizeOfRawData of 0x200 is expected as 0x200 in the model's header.
                const std::uint64_t vsize = Num(w[3]) != 0 ? Num(w[3]) : Num(w[5]);
                // dump.py prints long names already resolved, while the model keeps the "/N" form.
                EXPECT_EQ(ResolvedName(*m, s->SectionName()), w[2]);
                EXPECT_EQ(h.VirtualSize, vsize) << w[2];
                EXPECT_EQ(h.VirtualAddress, Num(w[4])) << w[2];
                EXPECT_EQ(h.SizeOfRawData, Num(w[5])) << w[2];
                EXPECT_EQ(h.PointerToRawData, Num(w[6])) << w[2];
                EXPECT_EQ(h.Characteristics, Num(w[7])) << w[2];
                // The model holds only the bytes both sizes cover. VirtualSize 0x10 with 0x200 raw
                // keeps 0x10 bytes. VirtualSize 0x1200 with 0x200 raw keeps 0x200, and the next
                // check finds the remaining 0x1000 as the uninitialized tail.
                EXPECT_EQ(s->RawData().ByteSize(), std::min(vsize, Num(w[5]))) << w[2];
                EXPECT_EQ(h.VirtualSize,
                          s->RawData().ByteSize() + static_cast<std::uint64_t>(s->UninitializedDataSize()));
                ++sections;
            }
        }
        // The counts from the dump must equal the model's, so the model holds no sections beyond
        // those the dump lists.
        EXPECT_EQ(sections, static_cast<std::size_t>(m->ImageSectionCount()));
        EXPECT_EQ(directories, m->DataDirectoryCount());
        // The end comment is exactly what follows the section data.
        EXPECT_EQ(static_cast<std::uint64_t>(m->EndCommentSize()), fileSize - endOfSections);
        EXPECT_EQ(m->EndComment().size(), fileSize - endOfSections);
    }
}

// One symbol as llvm-readobj lists it. The value and the auxiliary record count start at 0 and are
// filled from the lines after its Name.
struct TReadobjSymbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t aux = 0;
};

// A failing llvm-readobj gives an empty list, which the test then reads as an image without
// symbols.
std::vector<TReadobjSymbol> ReadobjSymbols(const std::string& file) {
    const auto out = Run("llvm-readobj --symbols '" + FixturePath(file) + "'");
    std::vector<TReadobjSymbol> symbols;
    if (!out) return symbols;
    std::istringstream in(*out);
    // Only the symbol's own fields, four spaces deep; aux records nest deeper.
    const std::string nameKey = "    Name: ", valueKey = "    Value: ", auxKey = "    AuxSymbolCount: ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(nameKey, 0) == 0) {
            symbols.push_back({line.substr(nameKey.size())});
        } else if (line.rfind(valueKey, 0) == 0 && !symbols.empty()) {
            // Value and AuxSymbolCount lines seen before any Name line are dropped. Num reads both
            // as decimal.
            symbols.back().value = Num(line.substr(valueKey.size()));
        } else if (line.rfind(auxKey, 0) == 0 && !symbols.empty()) {
            symbols.back().aux = Num(line.substr(auxKey.size()));
        }
    }
    return symbols;
}

// Symbols are matched in order by name and value. Each symbol's raw index and the raw-record table
// are also checked against llvm-readobj's auxiliary counts.
TEST(RealImages, SymbolsMatchLlvmReadobj) {
    if (!HaveReadobj()) GTEST_SKIP() << "llvm-readobj is not installed";
    for (const char* file : kFixtures) {
        SCOPED_TRACE(file);
        const auto expected = ReadobjSymbols(file);
        const auto m = Load(file);
        // The counts are asserted first so that the indexing below stays in range.
        ASSERT_EQ(m->SymbolCount(), static_cast<std::int32_t>(expected.size()));
        // With no symbols, GetSymbol(0) gives null rather than throwing, and there is no
        // raw-record index at all.
        if (expected.empty()) {
            EXPECT_EQ(m->GetSymbol(0), nullptr);
            EXPECT_EQ(m->SymbolTableIndex(), nullptr);
            continue;
        }
        // raw is the index of a symbol's first record in the file's table, counting auxiliary
        // records. Symbols with 2, 0 and 1 auxiliary records start at 0, 3 and 4, and raw ends at
        // 6.
        std::uint64_t raw = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const TSymbol* s = m->GetSymbol(static_cast<std::int32_t>(i));
            EXPECT_EQ(s->Name(), expected[i].name) << "symbol " << i;
            EXPECT_EQ(s->Value(), expected[i].value) << "symbol " << i;
            EXPECT_EQ(s->Index(), raw) << "symbol " << i;
            // Every record a symbol covers, its own and each auxiliary one, maps back to that
            // symbol in the raw index.
            for (std::uint64_t k = 0; k <= expected[i].aux; ++k) {
                ASSERT_EQ((*m->SymbolTableIndex())[raw + k], s) << "raw record " << raw + k;
            }
            raw += 1 + expected[i].aux;
        }
        // NumberOfSymbols counts raw records, auxiliary ones included, not symbols.
        EXPECT_EQ(raw, m->COFFHeader().NumberOfSymbols);
        EXPECT_EQ(m->SymbolTableIndex()->size(), raw);
    }
}

}  // namespace
}  // namespace sw
