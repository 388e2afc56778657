// Queries on sections, data directories, exports and imports.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/pe/image_builder.h"

namespace sw {
namespace {

using test::TDirectoryDef;
using test::TImageBuilder;

// Hands the whole byte vector to ParseImage, so each test parses exactly the bytes the builder
// produced, with nothing appended.
void Parse(TPEModule& m, const std::vector<std::uint8_t>& image) { m.ParseImage(image.data(), image.size()); }

// Copies the characters and the terminating zero byte, so s.size() + 1 bytes starting at at must
// already fit inside v; the vector is never grown here.
void PutString(std::vector<std::uint8_t>& v, std::size_t at, const std::string& s) {
    std::memcpy(&v[at], s.c_str(), s.size() + 1);
}

// Section list, name lookup, flag lookup and the three size totals on four hand-built sections
// whose flags overlap on purpose.
TEST(SectionQueries, IndexNameCharacteristicsAndSizes) {
    TImageBuilder b;
    b.AddSection({.name = ".text",
                  .data = std::vector<std::uint8_t>(0x10),
                  .characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE,
                  .virtualSize = 4660});
    b.AddSection({.name = ".both",
                  .data = std::vector<std::uint8_t>(0x10),
                  .characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_CNT_INITIALIZED_DATA});
    b.AddSection({.name = ".data", .data = std::vector<std::uint8_t>(0x20)});
    b.AddSection({.name = ".bss", .uninitialized = 0x100, .characteristics = IMAGE_SCN_CNT_UNINITIALIZED_DATA});
    TPEModule m;
    Parse(m, b.Build());

    ASSERT_EQ(m.ImageSectionCount(), 4);
    EXPECT_EQ(m.GetImageSection(3)->SectionName(), ".bss");
    // Both one past the last index (4) and -1 must throw EListError, and the message carries the
    // rejected index.
    for (std::int32_t bad : {4, -1}) {
        try {
            m.GetImageSection(bad);
            ADD_FAILURE() << bad;
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(bad) + ")");
        }
    }

    // Name lookup is exact: a different case (".DATA") or a prefix (".dat") finds nothing.
    EXPECT_EQ(m.GetSectionByName(".data"), m.GetImageSection(2));
    EXPECT_EQ(m.GetSectionByName(".DATA"), nullptr);
    EXPECT_EQ(m.GetSectionByName(".dat"), nullptr);

    // The first section in list order with the flag wins: .text lacks it, so .both at index 1 is
    // returned ahead of .data.
    EXPECT_EQ(m.FindSectionByCharacteristics(IMAGE_SCN_CNT_INITIALIZED_DATA), m.GetImageSection(1));
    // Any single shared bit is enough: .text has only EXECUTE, not UNINITIALIZED_DATA, yet it is
    // returned ahead of .bss because it comes first.
    EXPECT_EQ(m.FindSectionByCharacteristics(IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_EXECUTE),
              m.GetImageSection(0));
    EXPECT_EQ(m.FindSectionByCharacteristics(IMAGE_SCN_MEM_DISCARDABLE), nullptr);
    EXPECT_TRUE(m.GetImageSection(1)->ContainsCode());
    EXPECT_FALSE(m.GetImageSection(2)->ContainsCode());

    // Plain VirtualSize, unrounded; a section with two content flags counts twice.
    EXPECT_EQ(m.GetCodeSize(), 4660u + 0x10);
    // The initialized-data total is 0x10 from .both plus 0x20 from .data, so .both adds to both
    // the code total and this one.
    EXPECT_EQ(m.GetIDataSize(), 0x10u + 0x20);
    // Only .bss carries the uninitialized flag, so the total is its 0x100 bytes.
    EXPECT_EQ(m.GetUDataSize(), 0x100u);
}

// Three sections: A at 0x1000 (0x100 bytes), B at 0x2000 (0x80), and C
// inside A at 0x1000 (0x80), later in the list.
TImageBuilder DirectoryImage() {
    // Section C overlaps A on purpose, so the tests can check that lookups by RVA return the
    // earlier section in list order.
    TImageBuilder b;
    b.AddSection({.name = "A", .data = std::vector<std::uint8_t>(0x100), .virtualAddress = 0x1000});
    b.AddSection({.name = "B", .data = std::vector<std::uint8_t>(0x80), .virtualAddress = 0x2000});
    b.AddSection({.name = "C", .data = std::vector<std::uint8_t>(0x80), .virtualAddress = 0x1000});
    return b;
}

TEST(DirectoryQueries, FindDirectoryEntrySection) {
    struct Case {
        std::uint32_t rva, size;
        std::int32_t section;
        std::uint32_t offset;
    };
    // Sentinel that tells whether the lookup wrote the offset; every miss must leave it unchanged.
    constexpr std::uint32_t kUntouched = 0xDEAD;
    const Case cases[] = {
        {0x1000, 8, 0, 0},            // the section's first byte
        {0x1050, 8, 0, 0x50},         // A comes before C in the list
        {0x10FF, 1, 0, 0xFF},         // the last byte
        {0x1100, 8, -1, kUntouched},  // VirtualAddress + VirtualSize is outside
        {0x1050, 0, -1, kUntouched},  // an empty entry has no section
        {0, 0, -1, kUntouched},       // no section starts at RVA 0
        {0x2000, 4, 1, 0},           {0x2080, 4, -1, kUntouched}, {0xFFFFFFFF, 4, -1, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rva << " size " << c.size);
        TImageBuilder b = DirectoryImage();
        // Entry 5 takes a raw RVA here, so the cases can point at section edges and at addresses
        // outside every section.
        b.SetDirectory(5, {.rva = c.rva, .size = c.size});
        TPEModule m;
        Parse(m, b.Build());
        std::uint32_t offset = kUntouched;
        // On a hit the result is the section index and offset becomes rva minus that section's
        // VirtualAddress, e.g. 0x1050 - 0x1000 = 0x50; on a miss the result is -1 and offset is
        // left as it was.
        EXPECT_EQ(m.FindDirectoryEntrySection(5, offset), c.section);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST(DirectoryQueries, DataDirectoryIsTheModelsOwnEntry) {
    TImageBuilder b = DirectoryImage();
    // Placed at section B (0x2000) plus 0x10, so the stored RVA is 0x2010.
    b.SetDirectory(2, {.section = 1, .offset = 0x10, .size = 0x20});
    TPEModule m;
    Parse(m, b.Build());
    ASSERT_EQ(m.DataDirectoryCount(), 16u);
    EXPECT_EQ(m.GetDataDirectory(2)->VirtualAddress, 0x2010u);
    EXPECT_EQ(m.GetDataDirectory(2)->Size, 0x20u);

    // GetDataDirectory returns a pointer into the model's own header, so writes through it show up
    // in OptionalHeader, in the raw header bytes and in later lookups.
    m.GetDataDirectory(3)->VirtualAddress = 0x2000;
    m.GetDataDirectory(3)->Size = 4;
    EXPECT_EQ(m.OptionalHeader().DataDirectory[3].VirtualAddress, 0x2000u);
    // In a PE32 optional header the directory array starts at byte 96, each entry is 8 bytes
    // (VirtualAddress, then Size), so entry 3's Size is at 96 + 24 + 4.
    EXPECT_EQ(GetU32(m.OptionalHeaderBytes().data() + 96 + 3 * 8 + 4), 4u);
    std::uint32_t offset = 0;
    // The lookup reads the entry just written, so RVA 0x2000 with size 4 now resolves to section
    // B.
    EXPECT_EQ(m.FindDirectoryEntrySection(3, offset), 1);

    // Negative, one-past-the-end and very large indices are all rejected with the same ERangeError
    // message.
    for (std::int32_t bad : {16, -1, 0x7FFFFFFF}) {
        try {
            m.GetDataDirectory(bad);
            ADD_FAILURE() << bad;
        } catch (const ERangeError& e) {
            EXPECT_EQ(e.Message(), "Index exceeds data directory count");
        }
    }
    // The section lookup range-checks the index the same way GetDataDirectory does.
    EXPECT_THROW(m.FindDirectoryEntrySection(16, offset), ERangeError);
}

TEST(DirectoryQueries, FewerDirectoryEntries) {
    TImageBuilder b = DirectoryImage();
    // Keeping only two directory entries makes the builder write NumberOfRvaAndSizes = 2.
    b.directories.resize(2);
    b.SetDirectory(1, {.section = 0, .size = 20});
    TPEModule m;
    Parse(m, b.Build());
    // 112 is the 96 fixed bytes plus 2 entries of 8 bytes each.
    EXPECT_EQ(m.COFFHeader().SizeOfOptionalHeader, 112);
    const IMAGE_OPTIONAL_HEADER32 h = m.OptionalHeader();
    EXPECT_EQ(h.NumberOfRvaAndSizes, 2u);
    EXPECT_EQ(h.DataDirectory[1].VirtualAddress, 0x1000u);
    // Entries past the stored count read back as zero in the header structure.
    for (int i = 2; i < 16; ++i) EXPECT_EQ(h.DataDirectory[i].VirtualAddress | h.DataDirectory[i].Size, 0u) << i;

    std::uint32_t offset = 7;
    // Entry 1 is within the count, so the import lookup works and sets offset to 0 because the
    // entry starts at section A's first byte.
    EXPECT_EQ(m.FindImportSection(offset), m.GetImageSection(0));
    EXPECT_EQ(offset, 0u);
    // The resource lookup uses entry 2, which is past the stored count of 2, so it throws instead
    // of returning nullptr.
    EXPECT_THROW(m.FindResourceSection(offset), ERangeError);
    EXPECT_THROW(m.GetDataDirectory(2), ERangeError);
}

// A module that was never parsed has an all-zero header and no directory entries, so even index 0
// throws.
TEST(DirectoryQueries, BeforeParsing) {
    TPEModule m;
    const IMAGE_OPTIONAL_HEADER32 h = m.OptionalHeader();
    const IMAGE_OPTIONAL_HEADER32 zero{};
    EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
    EXPECT_EQ(m.DataDirectoryCount(), 0u);
    EXPECT_THROW(m.GetDataDirectory(0), ERangeError);
}

TEST(DirectoryQueries, SectionFindersAndTheirOffsets) {
    TImageBuilder b = DirectoryImage();
    b.SetDirectory(0, {.section = 1, .offset = 8, .size = 40});
    b.SetDirectory(2, {.section = 0, .offset = 0x20, .size = 16});
    TPEModule m;
    Parse(m, b.Build());
    std::uint32_t offset = 99;
    // The export finder uses entry 0 and the resource finder entry 2; each sets offset to the
    // entry's distance from the start of its section.
    EXPECT_EQ(m.FindExportSection(offset), m.GetImageSection(1));
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(m.FindResourceSection(offset), m.GetImageSection(0));
    EXPECT_EQ(offset, 0x20u);
    offset = 99;
    EXPECT_EQ(m.FindImportSection(offset), nullptr);  // no imports: offset kept
    EXPECT_EQ(offset, 99u);

    TImageBuilder none = DirectoryImage();
    TPEModule n;
    Parse(n, none.Build());
    offset = 99;
    // The export finder sets offset to 0 before searching, so it ends at 0 even when nothing is
    // found, unlike the resource and import finders.
    EXPECT_EQ(n.FindExportSection(offset), nullptr);  // always starts from 0
    EXPECT_EQ(offset, 0u);
    offset = 99;
    EXPECT_EQ(n.FindResourceSection(offset), nullptr);
    EXPECT_EQ(offset, 99u);
}

// An export section: directory at 0, names array at 40, ordinals at 48,
// "alpha" at 52 and "beta" at 58; the raw data ends right after "beta".
struct ExportImage {
    TImageBuilder builder;
    // 63 bytes: "beta" plus its zero byte ends at 62, so anything read at 63 or later is past the
    // raw data.
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(63, 0);
    std::uint32_t rva = 0;

    ExportImage() {
        builder.AddSection({.name = ".text", .data = std::vector<std::uint8_t>(16)});
        // .edata gets no data here; Build attaches data later, so tests can change bytes after
        // construction.
        builder.AddSection({.name = ".edata"});
        // The section's RVA is needed before the data is written, because every pointer inside the
        // data is an RVA.
        rva = builder.SectionRva(1);
        PutU32(&data[24], 2);
        PutU32(&data[32], rva + 40);
        PutU32(&data[36], rva + 48);
        PutU32(&data[40], rva + 52);
        PutU32(&data[44], rva + 58);
        PutU16(&data[48], 5);
        PutU16(&data[50], 2);
        PutString(data, 52, "alpha");
        PutString(data, 58, "beta");
        // The directory covers the 40-byte export directory at offset 0 of .edata.
        builder.SetDirectory(0, {.section = 1, .size = 40});
    }
    std::vector<std::uint8_t> Build() {
        // Copies the possibly modified data into the section at build time, so edits made after
        // construction reach the image.
        builder.sections[1].data = data;
        return builder.Build();
    }
};

TEST(ExportQueries, NamesAndOrdinals) {
    ExportImage e;
    TPEModule m;
    Parse(m, e.Build());
    // The count is the directory's number of names, 2.
    EXPECT_EQ(m.ExportCount(), 2u);
    std::string name;
    std::uint32_t ordinal = 0;
    ASSERT_TRUE(m.GetExportDetails(0, name, ordinal));
    EXPECT_EQ(name, "alpha");
    EXPECT_EQ(ordinal, 5u);
    ASSERT_TRUE(m.GetExportDetails(1, name, ordinal));
    EXPECT_EQ(name, "beta");
    EXPECT_EQ(ordinal, 2u);
    // Index 2 is past the count, so the call fails and leaves name and ordinal as the previous
    // call set them.
    EXPECT_FALSE(m.GetExportDetails(2, name, ordinal));
    EXPECT_EQ(name, "beta");
    EXPECT_EQ(ordinal, 2u);
}

TEST(ExportQueries, RvasLeadingOutsideTheSectionGiveNoAnswer) {
    struct Case {
        const char* what;
        std::size_t at;
        // Absolute values let a case point at an RVA below the section start.
        std::uint32_t value;  // added to the section's RVA unless absolute
        bool absolute;
        std::uint32_t expectCount;
    };
    // The ordinals case places the array at 62, where a 2-byte ordinal needs bytes 62 and 63 but
    // the data ends at 63; in every case the count still comes from the directory, so it stays 2.
    const Case cases[] = {
        {"names array beyond the raw data", 32, 0x10000, false, 2},
        {"ordinals array beyond the raw data", 36, 62, false, 2},
        {"name before the section", 40, 0x10, true, 2},
        {"name past the raw data", 40, 63, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportImage e;
        PutU32(&e.data[c.at], c.absolute ? c.value : e.rva + c.value);
        TPEModule m;
        Parse(m, e.Build());
        EXPECT_EQ(m.ExportCount(), c.expectCount);
        std::string name = "unchanged";
        std::uint32_t ordinal = 77;
        // A bad pointer makes the call fail without touching either output.
        EXPECT_FALSE(m.GetExportDetails(0, name, ordinal));
        EXPECT_EQ(name, "unchanged");
        EXPECT_EQ(ordinal, 77u);
    }
    {
        SCOPED_TRACE("name not ended inside the raw data");
        ExportImage e;
        // With no zero byte before the end of the raw data, beta's name cannot be read, while
        // alpha is unaffected.
        e.data[62] = 'X';  // beta's zero byte, the last byte of the raw data
        TPEModule m;
        Parse(m, e.Build());
        std::string name;
        std::uint32_t ordinal = 0;
        EXPECT_TRUE(m.GetExportDetails(0, name, ordinal));
        EXPECT_FALSE(m.GetExportDetails(1, name, ordinal));
        // The failed call for index 1 left name as alpha's.
        EXPECT_EQ(name, "alpha");
    }
    {
        SCOPED_TRACE("directory cut by the end of the raw data");
        ExportImage e;
        // At offset 40 the 40-byte directory would need bytes 40 to 79 of a 63-byte section, so no
        // exports are read.
        e.builder.SetDirectory(0, {.section = 1, .offset = 40, .size = 40});
        TPEModule m;
        Parse(m, e.Build());
        EXPECT_EQ(m.ExportCount(), 0u);
        std::string name;
        std::uint32_t ordinal = 0;
        EXPECT_FALSE(m.GetExportDetails(0, name, ordinal));
    }
}

// Without an export entry the count is 0 and the outputs are kept.
TEST(ExportQueries, NoExportSection) {
    TPEModule m;
    Parse(m, DirectoryImage().Build());
    EXPECT_EQ(m.ExportCount(), 0u);
    std::string name = "n";
    std::uint32_t ordinal = 3;
    EXPECT_FALSE(m.GetExportDetails(0, name, ordinal));
    EXPECT_EQ(name, "n");
    EXPECT_EQ(ordinal, 3u);
}

// Counting stops at the first all-zero descriptor or at the first one that does not fit completely
// inside the raw data.
TEST(ImportQueries, DescriptorsUpToTheFirstUnused) {
    // Descriptors start at offset 16 of the section; each row is one descriptor.
    struct Case {
        const char* what;
        std::vector<TImageImportDescriptor> descriptors;
        std::size_t rawSize;  // the raw data ends here
        std::int32_t expectCount;
    };
    // In the first case the second descriptor is nonzero only in its last field and still counts
    // as in use; 16 + 3 × 20 = 76 bytes. In the second, a nonzero descriptor after an all-zero
    // first one is never reached.
    const Case cases[] = {
        {"two and a terminator", {{1, 0, 0, 0x100, 0}, {0, 0, 0, 0, 9}, {}}, 76, 2},
        {"first all zero", {{}, {1, 2, 3, 4, 5}}, 56, 0},
        {"ends with the raw data", {{1, 0, 0, 0, 0}, {0, 2, 0, 0, 0}}, 56, 2},
        {"second cut by the end of the raw data", {{1, 0, 0, 0, 0}, {0, 2, 0, 0, 0}}, 50, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        std::vector<std::uint8_t> data(16, 0);
        for (const TImageImportDescriptor& d : c.descriptors) {
            // Appends the descriptor's raw bytes, so the section holds exactly the structures
            // listed in the case.
            const auto* p = reinterpret_cast<const std::uint8_t*>(&d);
            data.insert(data.end(), p, p + sizeof d);
        }
        // Truncates or zero-pads to the chosen raw size; 50 leaves the second descriptor only 14
        // of its 20 bytes.
        data.resize(c.rawSize);
        b.AddSection({.name = ".idata", .data = data});
        b.SetDirectory(1, {.section = 0, .offset = 16, .size = 40});
        TPEModule m;
        Parse(m, b.Build());
        EXPECT_EQ(m.ImportCount(), c.expectCount);
        for (std::int32_t i = 0; i < c.expectCount; ++i) {
            const auto d = m.GetImport(i);
            ASSERT_TRUE(d.has_value()) << i;
            // Each returned descriptor must match its source byte for byte over the 20 bytes of
            // the structure.
            EXPECT_EQ(std::memcmp(&*d, &c.descriptors[static_cast<std::size_t>(i)], 20), 0) << i;
            EXPECT_TRUE(TPEModule::ImportDescriptorInUse(*d));
        }
        // Indices at or past the count, and negative ones, give an empty optional rather than
        // throwing.
        EXPECT_FALSE(m.GetImport(c.expectCount).has_value());
        EXPECT_FALSE(m.GetImport(c.expectCount + 1).has_value());
        EXPECT_FALSE(m.GetImport(-1).has_value());
    }
}

TEST(ImportQueries, NoImportSection) {
    TPEModule m;
    Parse(m, DirectoryImage().Build());
    EXPECT_EQ(m.ImportCount(), 0);
    EXPECT_FALSE(m.GetImport(0).has_value());
    // An all-zero descriptor is the terminator, so it is not in use.
    EXPECT_FALSE(TPEModule::ImportDescriptorInUse(TImageImportDescriptor{}));
}

// ---- signatures ----

TEST(SignatureQueries, CertificateTableAndForcedIntegrity) {
    // The certificate table needs a nonzero offset and size and a directory count that reaches
    // entry 4; forcing integrity depends only on DllCharacteristics.
    struct Case {
        const char* what;
        std::uint32_t certificateOffset, certificateSize;
        std::optional<std::uint32_t> numberOfRvaAndSizes;
        std::uint16_t dllCharacteristics;
        bool hasTable, forces;
    };
    const Case cases[] = {
        {"signed, forcing integrity", 0x400, 0x10, {}, 0x0080, true, true},
        {"signed, every other bit", 0x400, 0x10, {}, 0xFF7F, true, false},
        {"no table offset", 0, 0x10, {}, 0x00C0, false, true},
        {"an empty table", 0x400, 0, {}, 0x0080, false, true},
        {"entry 4 not counted", 0x400, 0x10, 4, 0x0080, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b = DirectoryImage();
        // The security entry holds a file offset rather than an RVA, so any nonzero value is
        // accepted without a section behind it.
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_SECURITY, {.rva = c.certificateOffset, .size = c.certificateSize});
        b.numberOfRvaAndSizes = c.numberOfRvaAndSizes;
        std::vector<std::uint8_t> image = b.Build();
        // DllCharacteristics is written into the built bytes because the builder does not set it;
        // the optional header's position comes from the builder's layout.
        PutU16(image.data() + b.Layout().optionalHeader + offsetof(IMAGE_OPTIONAL_HEADER32, DllCharacteristics),
               c.dllCharacteristics);
        TPEModule m;
        Parse(m, image);
        EXPECT_EQ(m.HasCertificateTable(), c.hasTable);
        EXPECT_EQ(m.ForcesIntegrity(), c.forces);
    }
}

// A section .text of 0x200 file bytes and 0x100 more in memory; the flags
// are written 16 bytes after offset 0x10, where a header at RVA 0x1010 has them.
TEST(SignatureQueries, StrongNameFlagOfTheClrHeader) {
    // 0x8 is the strong-name-signed bit of the CLR Flags field; the header is 72 bytes and Flags
    // sits 16 bytes into it.
    struct Case {
        const char* what;
        std::uint32_t rva, size;
        std::optional<std::uint32_t> numberOfRvaAndSizes;
        std::uint32_t flags;
        std::optional<bool> strongName;  // none: refused with the message
        std::string message;
    };
    // Cases that find no usable entry return false; cases whose header or Flags cannot be read
    // throw EPEException with the given message.
    const Case cases[] = {
        {"IL only, strong-name signed", 0x1010, 72, {}, 0x9, true, ""},
        {"the strong-name bit alone", 0x1010, 72, {}, 0x8, true, ""},
        {"IL only", 0x1010, 72, {}, 0x1, false, ""},
        {"every other bit", 0x1010, 72, {}, 0xFFFFFFF7, false, ""},
        {"no CLR header", 0, 0, {}, 0x9, false, ""},
        {"an empty entry", 0x1010, 0, {}, 0x9, false, ""},
        {"entry 14 not counted", 0x1010, 72, 14, 0x9, false, ""},
        {"outside every section", 0x5000, 72, {}, 0x9, {},
         "The CLR header (RVA 0x5000, 72 bytes) lies outside every section"},
        {"Flags in the memory-only tail", 0x11F8, 72, {}, 0x9, {},
         "The CLR header's Flags lies outside the file data of section .text (offset 520, length 4, size 512)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        std::vector<std::uint8_t> text(0x200);
        // Flags go at section offset 0x20 in every case, which is only where a header at 0x1010
        // reads them.
        PutU32(text.data() + 0x10 + 16, c.flags);
        // 0x200 file bytes plus 0x100 uninitialized bytes give a memory-only tail from 0x1200 to
        // 0x1300.
        b.AddSection({.name = ".text", .data = text, .uninitialized = 0x100, .virtualAddress = 0x1000});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR, {.rva = c.rva, .size = c.size});
        b.numberOfRvaAndSizes = c.numberOfRvaAndSizes;
        TPEModule m;
        Parse(m, b.Build());
        // Cases with an expected value must return it without throwing.
        if (c.strongName) {
            EXPECT_EQ(m.IsStrongNameSigned(), *c.strongName);
            continue;
        }
        try {
            m.IsStrongNameSigned();
            ADD_FAILURE() << "not refused";
        } catch (const EPEException& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

// Each fixture is loaded from disk and checked for certificate table, forced integrity and
// strong-name signing together.
TEST(RealImageQueries, SignaturesOfTheFixtures) {
    const struct {
        const char* fixture;
        bool hasTable, forces, strongName;
    } cases[] = {
        {"hello.exe", false, false, false},
        {"signed.exe", true, false, false},
        {"x64/signed64.exe", true, false, false},
        {"x64/forceint64.exe", true, true, false},
        {"dotnet/strongname.exe", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        TPEModule m;
        // Set before every load, since the list mixes PE32 images with the x64 ones.
        m.SetOpensPE32Plus(true);
        m.LoadFromFile(Utf16FromNative(std::string(STAMPWRIGHT_FIXTURES_DIR) + "/" + c.fixture));
        EXPECT_EQ(m.HasCertificateTable(), c.hasTable);
        EXPECT_EQ(m.ForcesIntegrity(), c.forces);
        EXPECT_EQ(m.IsStrongNameSigned(), c.strongName);
    }
}

TEST(RealImageQueries, LibDllExportsAndImports) {
    TPEModule m;
    m.LoadFromFile(Utf16FromNative(std::string(STAMPWRIGHT_FIXTURES_DIR) + "/lib.dll"));

    // Named exports sw_add @1, sw_mul @2, sw_ticks @3; the ordinal read is
    // the index into the address table, without the ordinal base.
    ASSERT_EQ(m.ExportCount(), 3u);
    // Expected in the order the module returns the export names.
    const char* const names[] = {"sw_add", "sw_mul", "sw_ticks"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::string name;
        std::uint32_t ordinal = 99;
        ASSERT_TRUE(m.GetExportDetails(i, name, ordinal));
        EXPECT_EQ(name, names[i]);
        EXPECT_EQ(ordinal, i);
    }

    std::uint32_t offset = 0;
    // Also leaves offset set for the import entry, which is overwritten by the resource lookup
    // below.
    const TImageSection* idata = m.FindImportSection(offset);
    ASSERT_NE(idata, nullptr);
    EXPECT_EQ(idata->SectionName(), ".idata");
    ASSERT_EQ(m.ImportCount(), 2);
    const char* const modules[] = {"KERNEL32.dll", "msvcrt.dll"};
    for (std::int32_t i = 0; i < 2; ++i) {
        const auto d = m.GetImport(i);
        ASSERT_TRUE(d.has_value());
        // A name RVA minus the section's VirtualAddress gives the offset into the raw data; the
        // assert keeps the string read inside it.
        const std::size_t at = d->Name - idata->SectionHeader().VirtualAddress;
        ASSERT_LT(at, idata->RawData().ByteSize());
        EXPECT_STREQ(reinterpret_cast<const char*>(idata->RawData().Memory() + at), modules[i]);
    }

    // The resource entry starts at the first byte of .rsrc, so offset comes back as 0.
    EXPECT_EQ(m.FindResourceSection(offset), m.GetSectionByName(".rsrc"));
    EXPECT_EQ(offset, 0u);
}

}  // namespace
}  // namespace sw
