// The 64-bit fixtures through the image model: opened only on request, read
// as pefile reads them, written back unchanged, and their directories,
// imports and exports found as independent readers find them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "pe/model/pe_format.h"
#include "platform/exceptions.h"
#include "platform/pe_checksum.h"
#include "tests/pe/x64/x64_support.h"

namespace sw::x64 {
namespace {

class X64Fixture : public ::testing::TestWithParam<const char*> {
protected:
    std::string Path() const { return kX64Dir + "/" + GetParam(); }
};

TEST_P(X64Fixture, IsRefusedUnlessPE32PlusIsOpened) {
    const auto bytes = FileBytes(Path());
    TPEModule closed;
    TMemoryStream in(bytes);
    try {
        closed.LoadFromStream(in);
        FAIL() << "a PE32+ image was parsed without being opened";
    } catch (const EPEException& e) {
        EXPECT_STREQ(e.what(), "Invalid Windows Image");
    }
    EXPECT_TRUE(LoadPE32Plus(bytes)->IsPE32Plus());
}

// The 64-bit fields and the directories as pefile reads them.
TEST_P(X64Fixture, HeaderFieldsAreReadAtTheirPE32PlusPlaces) {
    auto module = LoadPE32Plus(FileBytes(Path()));
    const IMAGE_OPTIONAL_HEADER64 oh = module->OptionalHeader64();
    EXPECT_THROW(module->OptionalHeader(), EPEException);
    std::ostringstream ours;
    ours << std::hex << oh.ImageBase << ' ' << oh.SizeOfStackReserve << ' ' << oh.SizeOfStackCommit << ' '
         << oh.SizeOfHeapReserve << ' ' << oh.SizeOfHeapCommit << ' ' << oh.SectionAlignment << ' ' << oh.SizeOfImage
         << ' ' << module->DataDirectoryCount();
    for (std::int32_t e = 0; e < 16; ++e)
        ours << ' ' << module->GetDataDirectory(e)->VirtualAddress << ':' << module->GetDataDirectory(e)->Size;
    EXPECT_EQ(module->ImageBase(), oh.ImageBase);

    if (auto missing = IndependentReadersMissing()) GTEST_SKIP() << *missing;
    const TRun pefile = RunShell(
        "/usr/bin/python3 -c \"import pefile,sys; o=pefile.PE(sys.argv[1]).OPTIONAL_HEADER; "
        "print(' '.join('%x' % v for v in (o.ImageBase, o.SizeOfStackReserve, o.SizeOfStackCommit, "
        "o.SizeOfHeapReserve, o.SizeOfHeapCommit, o.SectionAlignment, o.SizeOfImage, o.NumberOfRvaAndSizes)) + "
        "''.join(' %x:%x' % (d.VirtualAddress, d.Size) for d in o.DATA_DIRECTORY))\" '" + Path() + "'");
    ASSERT_EQ(pefile.status, 0) << pefile.output;
    EXPECT_EQ(ours.str() + "\n", pefile.output);
}

TEST_P(X64Fixture, AnUnchangedImageIsWrittenBackAsReadWithItsChecksum) {
    const auto original = FileBytes(Path());
    auto module = LoadPE32Plus(original);
    const auto written = SaveImage(*module);
    ASSERT_EQ(written.size(), original.size());
    const std::size_t field = OptionalHeaderOffset(GetU32(original.data() + 0x3C)) + kCheckSumOffset;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (i < field || i >= field + 4) {
            ASSERT_EQ(written[i], original[i]) << "first difference at offset " << i;
        }
    }
    std::uint32_t stored = 0;
    std::uint32_t computed = 0;
    ASSERT_TRUE(CheckSumMappedFile(written.data(), written.size(), stored, computed));
    EXPECT_EQ(stored, computed);

    if (auto missing = IndependentReadersMissing()) GTEST_SKIP() << *missing;
    TScratch scratch;
    PutFile(scratch.File("out"), written);
    const TRun check = VerifyRewrite(Path(), scratch.File("out"), "same");
    EXPECT_EQ(check.status, 0) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, X64Fixture, ::testing::ValuesIn(kX64Fixtures),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// The imports as "descriptor-name-RVA: name/hint ... #ordinal ..." lines.
std::string OurImports(TPEModule& module) {
    std::ostringstream out;
    for (std::int32_t i = 0; i < module.ImportCount(); ++i) {
        out << std::hex << module.GetImport(i)->Name << ':';
        for (const auto& f : module.GetImportedFunctions(i)) {
            if (f.byOrdinal)
                out << " #" << f.ordinal;
            else
                out << ' ' << f.name << '/' << f.ordinal;
        }
        out << '\n';
    }
    return out.str();
}

std::string PefileImports(const std::string& path) {
    const TRun run = RunShell(
        "/usr/bin/python3 -c \"import pefile,sys\n"
        "for d in pefile.PE(sys.argv[1]).DIRECTORY_ENTRY_IMPORT:\n"
        "  print('%x:' % d.struct.Name + ''.join(' #%x' % i.ordinal if i.import_by_ordinal else "
        "' %s/%x' % (i.name.decode(), i.hint) for i in d.imports))\" '" + path + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

// Import lookup entries of 64 bits, whose top bit marks an ordinal: one
// read as 32 bits would take the low half for the RVA of a name.
TEST(X64Queries, ImportsAreReadFrom64BitLookupEntries) {
    if (auto missing = IndependentReadersMissing()) GTEST_SKIP() << *missing;
    const std::string path = kX64Dir + "/showver64.exe";
    auto module = LoadPE32Plus(FileBytes(path));
    ASSERT_GT(module->ImportCount(), 1);
    const std::string ours = OurImports(*module);
    EXPECT_EQ(ours, PefileImports(path));
    EXPECT_NE(ours.find("GetFileVersionInfoW/"), std::string::npos) << ours;

    // The first lookup entry of the first descriptor made an import by
    // ordinal 0x1234, with the flag in bit 63 only.
    auto bytes = FileBytes(path);
    std::uint32_t offset = 0;
    const TImageSection* section = module->FindImportSection(offset);
    const std::uint32_t lookup = module->GetImport(0)->Characteristics;
    const std::size_t at = section->SectionHeader().PointerToRawData + (lookup - section->SectionHeader().VirtualAddress);
    for (std::size_t k = 0; k < 8; ++k) bytes[at + k] = k == 0 ? 0x34 : k == 1 ? 0x12 : k == 7 ? 0x80 : 0;
    TScratch scratch;
    PutFile(scratch.File("ordinal.exe"), bytes);
    auto patched = LoadPE32Plus(bytes);
    const auto functions = patched->GetImportedFunctions(0);
    ASSERT_FALSE(functions.empty());
    EXPECT_TRUE(functions[0].byOrdinal);
    EXPECT_EQ(functions[0].ordinal, 0x1234);
    EXPECT_EQ(OurImports(*patched), PefileImports(scratch.File("ordinal.exe")));
}

TEST(X64Queries, ExportsAreFoundAsPefileFindsThem) {
    if (auto missing = IndependentReadersMissing()) GTEST_SKIP() << *missing;
    const std::string path = kX64Dir + "/lib64.dll";
    auto module = LoadPE32Plus(FileBytes(path));
    std::vector<std::string> ours;
    for (std::uint32_t i = 0; i < module->ExportCount(); ++i) {
        std::string name;
        std::uint32_t ordinal = 0;
        ASSERT_TRUE(module->GetExportDetails(i, name, ordinal));
        ours.push_back(name + " " + std::to_string(ordinal));
    }
    std::sort(ours.begin(), ours.end());
    // pefile gives biased ordinals; the model gives the index in the address table.
    const TRun run = RunShell(
        "/usr/bin/python3 -c \"import pefile,sys\n"
        "e=pefile.PE(sys.argv[1]).DIRECTORY_ENTRY_EXPORT\n"
        "print('\\n'.join(sorted('%s %d' % (s.name.decode(), s.ordinal - e.struct.Base) for s in e.symbols if "
        "s.name)))\" '" + path + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::string joined;
    for (const auto& line : ours) joined += line + "\n";
    EXPECT_EQ(joined, run.output);
    EXPECT_EQ(ours.size(), 3u);  // sw_add, sw_mul, sw_ticks; @7 has no name
}

// In a PE32+ image code reaches data relative to the instruction, with no
// base relocation to show it, so no section after the resources moves,
// whatever its name: when the version resource of debug64.exe outgrows its
// section, the discardable .debug_* sections (long names) keep their places
// and the new tree goes into a section after the last one; without room for
// that section's header the stamp is refused, naming the section and why.
TEST(X64Layout, NoSectionAfterTheResourcesMovesOnItsName) {
    std::vector<std::uint8_t> image = FileBytes(kX64Dir + "/debug64.exe");
    const TStamp stamp = MakeStamp(9, 0x400);
    auto was = LoadPE32Plus(image);
    auto placed = LoadPE32Plus(StampImage(image, stamp));
    ASSERT_EQ(placed->ImageSectionCount(), was->ImageSectionCount() + 1);
    for (std::int32_t i = 0; i < was->ImageSectionCount(); ++i) {
        EXPECT_EQ(placed->GetImageSection(i)->SectionHeader().VirtualAddress,
                  was->GetImageSection(i)->SectionHeader().VirtualAddress);
        EXPECT_EQ(placed->GetImageSection(i)->RawData().Bytes(), was->GetImageSection(i)->RawData().Bytes()) << i;
    }
    std::uint32_t offset = 0;
    EXPECT_EQ(placed->FindResourceSection(offset), placed->GetImageSection(placed->ImageSectionCount() - 1));

    // The room for one more header taken by a byte of the bytes after the table.
    const std::size_t pe = GetU32(&image[0x3C]);
    const std::size_t table = pe + 24 + GetU16(&image[pe + 20]);
    image[table + 40 * std::size_t{was->COFFHeader().NumberOfSections} + 1] = 1;
    try {
        StampImage(image, stamp);
        FAIL() << "the save went through";
    } catch (const EPEException& e) {
        EXPECT_NE(std::string(e.what()).find("section \".debug_aranges\" would have to move"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("in a PE32+ image code reaches data relative to the instruction"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("no room for one more section header"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace sw::x64
