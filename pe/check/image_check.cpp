#include "pe/check/image_check.h"

#include <algorithm>
#include <limits>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <typeinfo>

#include "pe/model/pe_module.h"
#include "pe/rsrc/pe_resource_module.h"
#include "pe/rsrc/resource_decoder.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw {

namespace {

// ---- digests and the checksum ----

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Mix(std::uint64_t accumulator, std::uint64_t word) {
    return std::rotl(accumulator ^ (word * kPrime2), 31) * kPrime1;
}

constexpr std::uint64_t kFieldSize = 4;

// The digest of one block that starts at blockStart in its run of bytes, the
// skipped fields' bytes (sorted offsets in the run) taken as zero.
std::uint64_t BlockDigest(const std::uint8_t* block, std::uint64_t blockStart, std::size_t n,
                          const std::vector<std::uint64_t>& skipped) {
    auto field =
        std::lower_bound(skipped.begin(), skipped.end(), blockStart < kFieldSize ? 0 : blockStart - kFieldSize + 1);
    if (field == skipped.end() || *field >= blockStart + n) return DigestOf(block, n);
    std::array<std::uint8_t, TBlockDigests::kBlockSize> copy;
    std::memcpy(copy.data(), block, n);
    for (; field != skipped.end() && *field < blockStart + n; ++field) {
        const std::uint64_t from = std::max(*field, blockStart);
        const std::uint64_t to = std::min(*field + kFieldSize, blockStart + n);
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(from - blockStart),
                  copy.begin() + static_cast<std::ptrdiff_t>(to - blockStart), std::uint8_t{0});
    }
    return DigestOf(copy.data(), n);
}

// The PE image checksum, summed over the image handed over in consecutive
// pieces that each start at an even offset: the 16-bit little-endian words
// are added in 64 bits and folded at the end, after the CheckSum field's own
// bytes are taken out again.
class TImageChecksum {
public:
    void Add(const std::uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        while (i + 8 <= n) {
            // Two 32-bit lanes of 16-bit words; flushed before they can carry.
            std::uint64_t lanes = 0;
            const std::size_t stop = i + std::min<std::size_t>((n - i) / 8, 16384) * 8;
            for (; i < stop; i += 8) {
                const std::uint64_t w = Load64(p + i);
                lanes += (w & 0x0000FFFF0000FFFFull) + ((w >> 16) & 0x0000FFFF0000FFFFull);
            }
            fSum += (lanes & 0xFFFFFFFFu) + (lanes >> 32);
        }
        for (; i + 1 < n; i += 2) fSum += static_cast<std::uint64_t>(p[i] | (p[i + 1] << 8));
        if (i < n) fSum += p[i];  // an odd last byte: a word whose high byte is zero
        fLength += n;
    }
    // fieldOffset: where the 4 bytes of the CheckSum field lie; field: them.
    std::uint32_t Value(std::uint64_t fieldOffset, const std::uint8_t* field) const {
        std::uint64_t sum = fSum;
        for (std::uint64_t k = 0; k < kFieldSize; ++k)
            sum -= ((fieldOffset + k) % 2 == 0) ? std::uint64_t{field[k]} : std::uint64_t{field[k]} << 8;
        while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<std::uint32_t>(sum + fLength);
    }

private:
    std::uint64_t fSum = 0;
    std::uint64_t fLength = 0;
};

// A run of the written file and what it must hold, fed its bytes in order
// while the file is read.
struct TExpectedRun {
    enum class TKind {
        kDigests,  // the blocks have these digests
        kModel,    // these bytes, held by the model
        kZeros,    // zero bytes
        kCapture,  // kept for a later look
    };
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    TKind kind = TKind::kZeros;
    std::uint64_t start = 0;  // file offset
    std::uint64_t length = 0;
    const TBlockDigests* digests = nullptr;
    const std::vector<std::uint64_t>* skipped = nullptr;
    const std::uint8_t* model = nullptr;
    std::vector<std::uint8_t>* capture = nullptr;

    std::uint64_t done = 0;
    // Offset in the run of the first difference (for digests, of the first
    // block that differs), or kNone.
    std::uint64_t difference = kNone;
    std::vector<std::uint8_t> partial;  // a block that straddles two pieces

    bool Same() const { return difference == kNone; }

    void Feed(const std::uint8_t* p, std::uint64_t n) {
        if (difference != kNone) {
            done += n;
            return;
        }
        switch (kind) {
            case TKind::kDigests:
                FeedBlocks(p, n);
                break;
            case TKind::kModel: {
                const auto* at = std::mismatch(p, p + n, model + done).first;
                if (at != p + n) difference = done + static_cast<std::uint64_t>(at - p);
                done += n;
                break;
            }
            case TKind::kZeros: {
                const auto* at = std::find_if(p, p + n, [](std::uint8_t b) { return b != 0; });
                if (at != p + n) difference = done + static_cast<std::uint64_t>(at - p);
                done += n;
                break;
            }
            case TKind::kCapture:
                capture->insert(capture->end(), p, p + n);
                done += n;
                break;
        }
    }

private:
    void FeedBlocks(const std::uint8_t* p, std::uint64_t n) {
        constexpr std::uint64_t kBlock = TBlockDigests::kBlockSize;
        while (n > 0 && difference == kNone) {
            const std::uint64_t blockStart = done / kBlock * kBlock;
            const auto blockLength = static_cast<std::size_t>(std::min(kBlock, length - blockStart));
            const std::uint64_t have = done - blockStart;
            std::uint64_t digest = 0;
            if (have == 0 && n >= blockLength) {
                digest = BlockDigest(p, blockStart, blockLength, *skipped);
                p += blockLength;
                n -= blockLength;
                done += blockLength;
            } else {
                const std::uint64_t take = std::min<std::uint64_t>(n, blockLength - have);
                partial.insert(partial.end(), p, p + take);
                p += take;
                n -= take;
                done += take;
                if (partial.size() < blockLength) return;
                digest = BlockDigest(partial.data(), blockStart, blockLength, *skipped);
                partial.clear();
            }
            if (digest != digests->Block(static_cast<std::size_t>(blockStart / kBlock))) difference = blockStart;
        }
        done += n;
    }
};

// ---- messages ----

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string Dec(std::uint64_t value) { return std::to_string(value); }

std::string SectionNameOf(const IMAGE_SECTION_HEADER& h) {
    const auto* name = reinterpret_cast<const char*>(h.Name);
    return std::string(name, strnlen(name, sizeof h.Name));
}

const char* const kDirectoryNames[16] = {"export table",
                                         "import table",
                                         "resource table",
                                         "exception table",
                                         "certificate table",
                                         "base relocation table",
                                         "debug directory",
                                         "architecture data",
                                         "global pointer",
                                         "TLS table",
                                         "load configuration table",
                                         "bound import table",
                                         "import address table",
                                         "delay import descriptor",
                                         "CLR runtime header",
                                         "reserved entry"};

std::string DirectoryName(std::uint32_t e) {
    return e < 16 ? FormatMessage("data-directory entry %d (%s)", {Dec(e), kDirectoryNames[e]})
                  : FormatMessage("data-directory entry %d", {Dec(e)});
}

struct TFieldName {
    std::size_t offset;
    std::size_t size;
    const char* name;
};

#define SW_FIELD(f) \
    { offsetof(IMAGE_OPTIONAL_HEADER32, f), sizeof(IMAGE_OPTIONAL_HEADER32::f), #f }
const TFieldName kOptionalHeaderFields[] = {
    SW_FIELD(Magic),
    SW_FIELD(MajorLinkerVersion),
    SW_FIELD(MinorLinkerVersion),
    SW_FIELD(SizeOfCode),
    SW_FIELD(SizeOfInitializedData),
    SW_FIELD(SizeOfUninitializedData),
    SW_FIELD(AddressOfEntryPoint),
    SW_FIELD(BaseOfCode),
    SW_FIELD(BaseOfData),
    SW_FIELD(ImageBase),
    SW_FIELD(SectionAlignment),
    SW_FIELD(FileAlignment),
    SW_FIELD(MajorOperatingSystemVersion),
    SW_FIELD(MinorOperatingSystemVersion),
    SW_FIELD(MajorImageVersion),
    SW_FIELD(MinorImageVersion),
    SW_FIELD(MajorSubsystemVersion),
    SW_FIELD(MinorSubsystemVersion),
    SW_FIELD(Win32VersionValue),
    SW_FIELD(SizeOfImage),
    SW_FIELD(SizeOfHeaders),
    SW_FIELD(CheckSum),
    SW_FIELD(Subsystem),
    SW_FIELD(DllCharacteristics),
    SW_FIELD(SizeOfStackReserve),
    SW_FIELD(SizeOfStackCommit),
    SW_FIELD(SizeOfHeapReserve),
    SW_FIELD(SizeOfHeapCommit),
    SW_FIELD(LoaderFlags),
    SW_FIELD(NumberOfRvaAndSizes),
};
#undef SW_FIELD

constexpr std::size_t kDirectoriesOffset = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
constexpr std::size_t kCheckSumOffset = offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
constexpr std::uint64_t kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
constexpr std::uint64_t kDebugEntrySize = 28;
constexpr std::uint64_t kDebugAddressOfRawData = 20;
constexpr std::uint64_t kDebugPointerToRawData = 24;
constexpr std::uint64_t kDebugSizeOfData = 16;
constexpr std::uint64_t kSymbolSize = 18;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
    return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

IMAGE_DATA_DIRECTORY DirectoryIn(std::span<const std::uint8_t> optionalHeader, std::uint32_t e) {
    const std::size_t at = kDirectoriesOffset + 8 * std::size_t{e};
    if (at + 8 > optionalHeader.size()) return {0, 0};
    return {GetU32(optionalHeader.data() + at), GetU32(optionalHeader.data() + at + 4)};
}

std::uint32_t DirectoryCountIn(std::span<const std::uint8_t> optionalHeader) {
    if (optionalHeader.size() < kDirectoriesOffset) return 0;
    const std::uint32_t count = GetU32(optionalHeader.data() + offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, (optionalHeader.size() - kDirectoriesOffset) / sizeof(IMAGE_DATA_DIRECTORY)));
}

std::uint32_t FieldIn(std::span<const std::uint8_t> optionalHeader, std::size_t offset) {
    return GetU32(optionalHeader.data() + offset);
}

// Whether a type or name text is written as an id entry: digits only, in
// canonical decimal form, within the signed 32-bit range.
bool IsIdText(const std::u16string& text) {
    if (text.empty() || text.size() > 10) return false;
    if (text.size() > 1 && text[0] == u'0') return false;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    return value <= 0x7FFFFFFFu;
}

std::string ItemText(const std::u16string& type, const std::u16string& name, std::uint32_t language) {
    return ToUtf8(type) + "/" + ToUtf8(name) + "/" + Dec(language);
}

// The items in the order a resource section written from them holds them:
// types in the order the list first brings them, then names within a type,
// then languages within a name; the same type, name and language again keeps
// the first item's code page and takes the later item's data. Within every
// table, entries written with a name string come before numeric ones.
std::vector<TSaveSnapshot::TResourceItem> ItemsInWrittenOrder(const std::vector<TSaveSnapshot::TResourceItem>& list) {
    struct TName {
        std::u16string text;
        std::vector<TSaveSnapshot::TResourceItem> languages;
    };
    struct TType {
        std::u16string text;
        std::vector<TName> names;
    };
    std::vector<TType> types;
    for (const auto& item : list) {
        auto type = std::find_if(types.begin(), types.end(), [&](const TType& t) { return t.text == item.type; });
        if (type == types.end()) type = types.insert(types.end(), TType{item.type, {}});
        auto name =
            std::find_if(type->names.begin(), type->names.end(), [&](const TName& n) { return n.text == item.name; });
        if (name == type->names.end()) name = type->names.insert(type->names.end(), TName{item.name, {}});
        auto language = std::find_if(name->languages.begin(), name->languages.end(),
                                     [&](const auto& l) { return l.language == item.language; });
        if (language == name->languages.end()) {
            name->languages.push_back(item);
        } else {
            language->size = item.size;
            language->digest = item.digest;
        }
    }
    auto namesFirst = [](auto& entries) {
        std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return !IsIdText(e.text); });
    };
    namesFirst(types);
    std::vector<TSaveSnapshot::TResourceItem> ordered;
    for (TType& type : types) {
        namesFirst(type.names);
        for (TName& name : type.names)
            for (const auto& language : name.languages) ordered.push_back(language);
    }
    return ordered;
}

// ---- the check ----

class TWrittenImageCheck {
public:
    TWrittenImageCheck(const TSaveSnapshot& before, TPEModule& module, TStream& s, std::uint64_t start)
        : fBefore(before),
          fModule(module),
          fStream(s),
          fStart(start),
          fSize(s.Seek(0, SeekOrigin::End) - start),
          fFile(nullptr, static_cast<std::size_t>(fSize), "written image") {}

    void Run() {
        try {
            // What the headers alone show.
            ReadHeaders();
            CheckDOSHeader();
            CheckCOFFHeader();
            MatchSections();
            CheckSectionHeaders();
            CheckOptionalHeader();
            CheckDirectories();
            // One pass over the whole written image, then what it showed.
            PlanRuns();
            ReadThrough();
            CheckDOSStub();
            CheckSectionContents();
            CheckBaseRelocations();
            CheckDebugDirectory();
            CheckFileOffsetReferences();
            CheckCommentAndEndComment();
            CheckResources();
            // Where the sections reach: a misplaced section shows here too,
            // but what it broke is named above first.
            CheckSectionExtents();
            CheckChecksum();
        } catch (const EPEException& e) {
            // The bounds-checked reader found a structure outside the bytes.
            Fail("the written image cannot be read back: " + e.Message());
        }
        fStream.Seek(0, SeekOrigin::End);
    }

private:
    [[noreturn]] static void Fail(const std::string& what) {
        throw Exception("Internal check failed: " + what +
                        ". This is a fault of this program, not of the file; the file was not changed");
    }

    // ---- reading the written image ----

    // length bytes at offset, read from the stream (for the headers and for
    // a closer look once a difference is found).
    std::vector<std::uint8_t> ReadAt(std::uint64_t offset, std::uint64_t length, std::string_view structure) const {
        fFile.Require(offset, length, structure);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        fStream.SetPosition(fStart + offset);
        fStream.ReadBuffer(bytes.data(), bytes.size());
        return bytes;
    }

    // The first bytes of the image, read as far as the headers need them.
    const std::uint8_t* Head(std::uint64_t offset, std::uint64_t length, std::string_view structure) {
        fFile.Require(offset, length, structure);
        if (offset + length > fHead.size()) {
            const std::uint64_t want = std::min<std::uint64_t>(
                fSize, std::max<std::uint64_t>({offset + length, 2 * std::uint64_t{fHead.size()}, 4096}));
            const std::vector<std::uint8_t> more = ReadAt(fHead.size(), want - fHead.size(), structure);
            fHead.insert(fHead.end(), more.begin(), more.end());
        }
        return fHead.data() + offset;
    }

    // A section's name for messages: a long name ("/14", an offset into the
    // COFF string table) is looked up in the written string table.
    std::string Label(const std::string& name) const {
        if (name.size() < 2 || name[0] != '/' || name.find_first_not_of("0123456789", 1) != std::string::npos ||
            fCOFF.PointerToSymbolTable == 0)
            return name;
        const std::uint64_t strings = fCOFF.PointerToSymbolTable + kSymbolSize * std::uint64_t{fCOFF.NumberOfSymbols};
        const std::uint64_t at = strings + std::stoull(name.substr(1));
        if (!fFile.Contains(at, 1)) return name;
        const std::vector<std::uint8_t> text = ReadAt(at, std::min<std::uint64_t>(fSize - at, 256), "A section name");
        const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
        return end == text.end() ? name : std::string(text.begin(), end);
    }
    std::string Label(std::size_t i) const { return Label(fBefore.sections[i].name); }

    // ---- the written headers ----

    void ReadHeaders() {
        std::memcpy(&fDOS, Head(0, sizeof fDOS, "The DOS header"), sizeof fDOS);
        if (fDOS.e_magic != IMAGE_DOS_SIGNATURE) Fail("the written image does not begin with \"MZ\"");
        fLfanew = static_cast<std::uint32_t>(fDOS._lfanew);
        if (GetU32(Head(fLfanew, 4, "The PE signature")) != IMAGE_NT_SIGNATURE)
            Fail(FormatMessage("the written image has no PE signature at offset %s", {Hex(fLfanew)}));
        std::memcpy(&fCOFF, Head(fLfanew + 4, sizeof fCOFF, "The COFF file header"), sizeof fCOFF);
        const std::uint64_t optionalAt = fLfanew + 24;
        const std::uint8_t* optional = Head(optionalAt, fCOFF.SizeOfOptionalHeader, "The optional header");
        fOptional.assign(optional, optional + fCOFF.SizeOfOptionalHeader);
        if (fOptional.size() < kDirectoriesOffset || GetU16(fOptional.data()) != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
            Fail("the written optional header is not that of a PE32 image");
        fCheckSumAt = optionalAt + kCheckSumOffset;
        fTableAt = optionalAt + fCOFF.SizeOfOptionalHeader;
        const std::uint8_t* table = Head(fTableAt, kSectionHeaderSize * fCOFF.NumberOfSections, "The section table");
        fTable.resize(fCOFF.NumberOfSections);
        for (std::size_t j = 0; j < fTable.size(); ++j)
            std::memcpy(&fTable[j], table + kSectionHeaderSize * j, kSectionHeaderSize);
        fSectionAlignment = FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment));
    }

    void CheckDOSHeader() {
        IMAGE_DOS_HEADER expected = fBefore.dosHeader;
        expected._lfanew = static_cast<std::int32_t>(64 + fBefore.dosStub.Size());
        if (std::memcmp(&expected, &fDOS, sizeof expected) != 0)
            Fail("the written DOS header differs from the original");
        const std::uint64_t stubSize = fLfanew > 64 ? fLfanew - 64 : 0;
        if (stubSize != fBefore.dosStub.Size())
            Fail(FormatMessage("the written DOS stub holds %s bytes; the original held %s",
                               {Dec(stubSize), Dec(fBefore.dosStub.Size())}));
    }

    void CheckDOSStub() {
        if (fStubRun >= 0 && !fRuns[static_cast<std::size_t>(fStubRun)].Same())
            Fail("the written DOS stub differs from the original");
    }

    void CheckCOFFHeader() {
        const IMAGE_FILE_HEADER& was = fBefore.coffHeader;
        auto same = [&](const char* field, std::uint64_t now, std::uint64_t before) {
            if (now != before)
                Fail(FormatMessage("the written COFF header has %s %s; the original had %s",
                                   {field, Hex(now), Hex(before)}));
        };
        same("Machine", fCOFF.Machine, was.Machine);
        same("TimeDateStamp", fCOFF.TimeDateStamp, was.TimeDateStamp);
        same("NumberOfSymbols", fCOFF.NumberOfSymbols, was.NumberOfSymbols);
        same("SizeOfOptionalHeader", fCOFF.SizeOfOptionalHeader, was.SizeOfOptionalHeader);
        same("Characteristics", fCOFF.Characteristics, was.Characteristics);
    }

    // ---- sections ----

    bool Encoded(std::size_t i) const {
        return fBefore.resourcesEncoded && static_cast<std::int32_t>(i) == fBefore.resourceSection;
    }

    // Whether section i's bytes are compared with the model after the layout
    // rather than with the image before the save: a resource section written
    // anew, or a section of a derived class, whose Fixup may set its content.
    bool ContentFromModel(std::size_t i) const { return Encoded(i) || fBefore.sections[i].ownContent; }

    // The size of section i's initialized bytes as written.
    std::uint64_t RawSize(std::size_t i) const {
        return ContentFromModel(i) ? fModule.GetImageSection(static_cast<std::int32_t>(i))->RawData().ByteSize()
                                   : fBefore.sections[i].rawSize;
    }

    const IMAGE_SECTION_HEADER* Written(std::size_t i) const {
        return fWritten[i] < 0 ? nullptr : &fTable[static_cast<std::size_t>(fWritten[i])];
    }

    bool Moved(std::size_t i) const {
        const IMAGE_SECTION_HEADER* now = Written(i);
        return fBefore.sections[i].placed && now != nullptr &&
               now->VirtualAddress != fBefore.sections[i].header.VirtualAddress;
    }

    // The section whose place before the save holds rva, or -1.
    std::int32_t SectionBefore(std::uint64_t rva) const {
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const IMAGE_SECTION_HEADER& h = fBefore.sections[i].header;
            if (fBefore.sections[i].placed && h.VirtualAddress <= rva &&
                rva < std::uint64_t{h.VirtualAddress} + h.VirtualSize)
                return static_cast<std::int32_t>(i);
        }
        return -1;
    }

    // Where an RVA of the image before the save lies now.
    std::uint64_t MapRva(std::uint32_t rva) const {
        const std::int32_t s = SectionBefore(rva);
        if (s < 0 || Written(static_cast<std::size_t>(s)) == nullptr) return rva;
        return std::uint64_t{Written(static_cast<std::size_t>(s))->VirtualAddress} + rva -
               fBefore.sections[static_cast<std::size_t>(s)].header.VirtualAddress;
    }

    void MatchSections() {
        if (static_cast<std::size_t>(fModule.ImageSectionCount()) != fBefore.sections.size())
            Fail("the image's section list changed during the save");
        fWritten.assign(fBefore.sections.size(), -1);
        std::size_t j = 0;
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            if (RawSize(i) + fBefore.sections[i].uninitialized == 0) continue;  // empty: not written
            if (j >= fTable.size()) break;
            if (std::memcmp(fTable[j].Name, fBefore.sections[i].header.Name, sizeof fTable[j].Name) != 0)
                Fail(FormatMessage("section %d of the written section table is \"%s\"; \"%s\" belongs there",
                                   {Dec(j), Label(SectionNameOf(fTable[j])), Label(i)}));
            fWritten[i] = static_cast<std::int32_t>(j++);
        }
        const auto expected = static_cast<std::uint64_t>(
            std::count_if(fBefore.sections.begin(), fBefore.sections.end(), [&](const auto& s) {
                return RawSize(static_cast<std::size_t>(&s - fBefore.sections.data())) + s.uninitialized != 0;
            }));
        if (fTable.size() != expected)
            Fail(FormatMessage("the written section table has %d sections; %d belong there",
                               {Dec(fTable.size()), Dec(expected)}));
        // The bytes after the section table follow the room for every
        // section's header; those after the last section follow its data.
        fCommentAt = fTableAt + kSectionHeaderSize * fBefore.sections.size();
        fEndCommentAt = fCommentAt + static_cast<std::uint64_t>(std::max<std::int64_t>(fBefore.commentSize, 0));
        for (const IMAGE_SECTION_HEADER& h : fTable)
            if (h.PointerToRawData != 0 && h.SizeOfRawData != 0)
                fEndCommentAt =
                    std::max<std::uint64_t>(fEndCommentAt, std::uint64_t{h.PointerToRawData} + h.SizeOfRawData);
        fKeptRuns = KeptRuns();
    }

    // Why section i may not take a new RVA, or empty when it may.
    std::string WhyNotMovable(std::size_t i) const {
        const auto index = static_cast<std::int32_t>(i);
        if (index == fBefore.resourceSection) return "the resource section keeps its address";
        if (index < fBefore.resourceSection) return "the sections before the resource section keep their addresses";
        bool relocations = false;
        const std::uint32_t count = DirectoryCountIn(fBefore.optionalHeader);
        for (std::uint32_t e = 0; e < count; ++e) {
            const IMAGE_DATA_DIRECTORY d = DirectoryIn(fBefore.optionalHeader, e);
            if (e == IMAGE_DIRECTORY_ENTRY_SECURITY || d.VirtualAddress == 0 || d.Size == 0 ||
                SectionBefore(d.VirtualAddress) != index)
                continue;
            if (e != IMAGE_DIRECTORY_ENTRY_BASERELOC) return DirectoryName(e) + " points into it";
            relocations = true;
        }
        if (!relocations && (fBefore.sections[i].header.Characteristics & IMAGE_SCN_MEM_DISCARDABLE) == 0)
            return "only the base-relocation section and discardable sections may move";
        return {};
    }

    void CheckSectionHeaders() {
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const IMAGE_SECTION_HEADER* now = Written(i);
            if (now == nullptr) continue;
            const TSaveSnapshot::TSection& was = fBefore.sections[i];
            const std::uint64_t rawSize = RawSize(i);
            auto field = [&](const char* name, std::uint64_t value, std::uint64_t expected) {
                if (value != expected)
                    Fail(FormatMessage("section \"%s\" has %s %s in the written image; %s belongs there",
                                       {Label(i), name, Hex(value), Hex(expected)}));
            };
            // A section may reach further in memory than its bytes and its
            // uninitialized tail (up to the next section; it is zero there),
            // never less far.
            const std::uint64_t virtualSize = rawSize + (was.ownContent ? 0 : was.uninitialized);
            if (now->VirtualSize < virtualSize)
                Fail(
                    FormatMessage("section \"%s\" has VirtualSize %s in the written image, less than the %s its "
                                  "bytes and uninitialized tail need",
                                  {Label(i), Hex(now->VirtualSize), Hex(virtualSize)}));
            field("Characteristics", now->Characteristics, was.header.Characteristics);
            field("NumberOfRelocations", now->NumberOfRelocations, was.header.NumberOfRelocations);
            field("NumberOfLinenumbers", now->NumberOfLinenumbers, was.header.NumberOfLinenumbers);
            if (now->SizeOfRawData < rawSize)
                Fail(FormatMessage("section \"%s\" holds %s bytes of data, but its written SizeOfRawData is %s",
                                   {Label(i), Hex(rawSize), Hex(now->SizeOfRawData)}));
            if (now->SizeOfRawData != 0 && !fFile.Contains(now->PointerToRawData, now->SizeOfRawData))
                Fail(
                    FormatMessage("the data of section \"%s\" (file offset %s, %s bytes) lies outside the written "
                                  "file",
                                  {Label(i), Hex(now->PointerToRawData), Hex(now->SizeOfRawData)}));

            if (was.placed && now->VirtualAddress != was.header.VirtualAddress) {
                const std::string why = WhyNotMovable(i);
                if (!why.empty())
                    Fail(FormatMessage("section \"%s\" moved from RVA %s to %s in the written image, but %s",
                                       {Label(i), Hex(was.header.VirtualAddress), Hex(now->VirtualAddress), why}));
            }
            if (was.placed && static_cast<std::int32_t>(i) < fBefore.resourceSection && rawSize != 0 &&
                was.header.PointerToRawData != 0 && now->PointerToRawData != was.header.PointerToRawData)
                Fail(
                    FormatMessage("the data of section \"%s\" moved from file offset %s to %s, but the sections "
                                  "before the resource section keep their places",
                                  {Label(i), Hex(was.header.PointerToRawData), Hex(now->PointerToRawData)}));
        }
    }

    // Every section lies inside SizeOfImage, and no two overlap in memory.
    void CheckSectionExtents() {
        struct TRange {
            std::uint64_t start;
            std::uint64_t end;
            std::size_t section;
        };
        std::vector<TRange> ranges;
        const std::uint32_t sizeOfImage = FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage));
        const std::uint32_t sizeOfImageBefore =
            FieldIn(fBefore.optionalHeader, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage));
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const IMAGE_SECTION_HEADER* now = Written(i);
            if (now == nullptr) continue;
            const TSaveSnapshot::TSection& was = fBefore.sections[i];
            const std::uint64_t virtualSize = now->VirtualSize;
            // A section's memory reaches up to the alignment boundary after its end.
            const std::uint64_t end = RoundUp(now->VirtualAddress + virtualSize, fSectionAlignment);
            const std::uint64_t endBefore =
                RoundUp(std::uint64_t{was.header.VirtualAddress} + was.header.VirtualSize, fSectionAlignment);
            if (end > sizeOfImage && (!was.placed || endBefore <= sizeOfImageBefore || end > endBefore))
                Fail(FormatMessage(
                    "section \"%s\" ends at RVA %s in the written image, beyond the image size (SizeOfImage %s)",
                    {Label(i), Hex(end), Hex(sizeOfImage)}));
            ranges.push_back({now->VirtualAddress, end, i});
        }
        std::sort(ranges.begin(), ranges.end(), [](const TRange& a, const TRange& b) { return a.start < b.start; });
        for (std::size_t k = 1; k < ranges.size(); ++k) {
            if (ranges[k].start < ranges[k - 1].end)
                Fail(FormatMessage("sections \"%s\" and \"%s\" overlap at RVA %s in the written image",
                                   {Label(ranges[k - 1].section), Label(ranges[k].section), Hex(ranges[k].start)}));
        }
    }

    const std::vector<std::uint64_t>& SkippedFields(std::size_t i) const {
        static const std::vector<std::uint64_t> kNone;
        return static_cast<std::int32_t>(i) == fBefore.debugSection ? fBefore.debugPointerFields : kNone;
    }

    // ---- the pass over the written image ----

    std::int32_t AddRun(TExpectedRun run) {
        if (run.length == 0 || !fFile.Contains(run.start, run.length)) return -1;
        fRuns.push_back(std::move(run));
        return static_cast<std::int32_t>(fRuns.size() - 1);
    }
    std::int32_t AddDigests(std::uint64_t start, const TBlockDigests& digests,
                            const std::vector<std::uint64_t>& skipped) {
        TExpectedRun run;
        run.kind = TExpectedRun::TKind::kDigests;
        run.start = start;
        run.length = digests.Size();
        run.digests = &digests;
        run.skipped = &skipped;
        return AddRun(std::move(run));
    }
    std::int32_t AddCapture(std::uint64_t start, std::uint64_t length, std::vector<std::uint8_t>& into) {
        TExpectedRun run;
        run.kind = TExpectedRun::TKind::kCapture;
        run.start = start;
        run.length = length;
        run.capture = &into;
        into.reserve(static_cast<std::size_t>(length));
        return AddRun(std::move(run));
    }

    // What each part of the written image must hold, by file offset.
    void PlanRuns() {
        static const std::vector<std::uint64_t> kNoFields;
        fStubRun = AddDigests(64, fBefore.dosStub, kNoFields);
        fContentRun.assign(fBefore.sections.size(), -1);
        fZeroRun.assign(fBefore.sections.size(), -1);
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const IMAGE_SECTION_HEADER* now = Written(i);
            if (now == nullptr) continue;
            const TSaveSnapshot::TSection& was = fBefore.sections[i];
            if (was.ownContent) {
                TExpectedRun run;
                run.kind = TExpectedRun::TKind::kModel;
                run.start = now->PointerToRawData;
                run.length = RawSize(i);
                run.model = fModule.GetImageSection(static_cast<std::int32_t>(i))->RawData().Memory();
                fContentRun[i] = AddRun(std::move(run));
            } else if (Encoded(i)) {
                // The directory as mapped, cut to the resource entry's size.
                const IMAGE_DATA_DIRECTORY entry = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_RESOURCE);
                AddCapture(now->PointerToRawData,
                           std::min<std::uint64_t>({entry.Size, now->SizeOfRawData, now->VirtualSize}), fResourceBytes);
            } else {
                fContentRun[i] = AddDigests(now->PointerToRawData, was.digests, SkippedFields(i));
            }
            // Up to its virtual size a section is zero beyond its bytes.
            const std::uint64_t fromFile = std::min<std::uint64_t>(now->SizeOfRawData, now->VirtualSize);
            if (fromFile > RawSize(i)) {
                TExpectedRun run;
                run.kind = TExpectedRun::TKind::kZeros;
                run.start = now->PointerToRawData + RawSize(i);
                run.length = fromFile - RawSize(i);
                fZeroRun[i] = AddRun(std::move(run));
            }
        }
        if (fBefore.debugSection >= 0) {
            if (const IMAGE_SECTION_HEADER* holder = Written(static_cast<std::size_t>(fBefore.debugSection)))
                AddCapture(holder->PointerToRawData + fBefore.debugOffset, fBefore.debugEntries.size(), fDebugBytes);
        }
        if (const IMAGE_SECTION_HEADER* holder = RelocationHolder())
            AddCapture(holder->PointerToRawData + (fRelocations.VirtualAddress - holder->VirtualAddress),
                       fRelocations.Size, fRelocationBytes);
        if (fCOFF.PointerToSymbolTable != 0)
            AddCapture(fCOFF.PointerToSymbolTable + kSymbolSize * std::uint64_t{fCOFF.NumberOfSymbols}, 4,
                       fStringTableSize);
        if (fBefore.commentSize > 0) fCommentRun = AddDigests(fCommentAt, fBefore.comment, kNoFields);
        if (fBefore.endCommentSize > 0 && fSize == fEndCommentAt + static_cast<std::uint64_t>(fBefore.endCommentSize))
            fEndCommentRun = AddDigests(fEndCommentAt, fBefore.endComment, kNoFields);
    }

    // Reads the whole written image once, in pieces, feeding every run and
    // the checksum.
    void ReadThrough() {
        constexpr std::uint64_t kPiece = 1024 * 1024;  // even: every piece starts at an even offset
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(kPiece, fSize)));
        fStream.SetPosition(fStart);
        for (std::uint64_t at = 0; at < fSize;) {
            const auto n = static_cast<std::size_t>(std::min(kPiece, fSize - at));
            fStream.ReadBuffer(piece.data(), n);
            fChecksum.Add(piece.data(), n);
            for (TExpectedRun& run : fRuns) {
                const std::uint64_t from = std::max(at, run.start);
                const std::uint64_t to = std::min(at + n, run.start + run.length);
                if (from < to) run.Feed(piece.data() + (from - at), to - from);
            }
            at += n;
        }
    }

    // ---- section bytes ----

    // Mapped, each section holds the bytes it held before the save (a section
    // of a derived class: those it holds after the layout), then zero bytes
    // up to its virtual size.
    void CheckSectionContents() {
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const IMAGE_SECTION_HEADER* now = Written(i);
            if (now == nullptr) continue;
            if (fContentRun[i] >= 0) {
                const TExpectedRun& run = fRuns[static_cast<std::size_t>(fContentRun[i])];
                if (!run.Same() && fBefore.sections[i].ownContent)
                    Fail(FormatMessage("the written image differs from the model in section \"%s\" at RVA %s",
                                       {Label(i), Hex(now->VirtualAddress + run.difference)}));
                if (!run.Same()) ReportDifference(i, *now, run.difference);
            }
            if (fZeroRun[i] >= 0 && !fRuns[static_cast<std::size_t>(fZeroRun[i])].Same())
                Fail(FormatMessage(
                    "the written image differs from the original in section \"%s\" at RVA %s, after the section's "
                    "data, where zero bytes belong",
                    {Label(i),
                     Hex(now->VirtualAddress + RawSize(i) + fRuns[static_cast<std::size_t>(fZeroRun[i])].difference)}));
        }
    }

    // Names the first byte of the block that differs from the model's copy;
    // when the model's copy agrees with the written bytes (so the model itself
    // was changed), only the block can be named.
    [[noreturn]] void ReportDifference(std::size_t i, const IMAGE_SECTION_HEADER& now, std::uint64_t blockStart) const {
        const TSaveSnapshot::TSection& was = fBefore.sections[i];
        const TMemoryStream& model = fModule.GetImageSection(static_cast<std::int32_t>(i))->RawData();
        const std::string note =
            Moved(i) ? FormatMessage(" (it moved there from RVA %s)", {Hex(was.header.VirtualAddress)}) : "";
        const std::uint64_t end =
            std::min<std::uint64_t>({blockStart + TBlockDigests::kBlockSize, was.rawSize, model.ByteSize()});
        const std::vector<std::uint8_t> bytes =
            ReadAt(now.PointerToRawData + blockStart, end - blockStart, "Section data");
        const std::vector<std::uint64_t>& skipped = SkippedFields(i);
        for (std::uint64_t k = blockStart; k < end; ++k) {
            const bool isSkipped = std::any_of(skipped.begin(), skipped.end(),
                                               [&](std::uint64_t f) { return f <= k && k < f + kFieldSize; });
            if (!isSkipped && bytes[k - blockStart] != model.Memory()[k])
                Fail(FormatMessage("the written image differs from the original in section \"%s\" at RVA %s%s",
                                   {Label(i), Hex(now.VirtualAddress + k), note}));
        }
        Fail(FormatMessage(
            "the written image differs from the original in section \"%s\" within the %s bytes at RVA %s%s",
            {Label(i), Dec(TBlockDigests::kBlockSize), Hex(now.VirtualAddress + blockStart), note}));
    }

    // ---- optional header and data directories ----

    void CheckOptionalHeader() {
        const auto& before = fBefore.optionalHeader;
        if (before.size() != fOptional.size())
            Fail(FormatMessage("the written optional header holds %s bytes; the original held %s",
                               {Dec(fOptional.size()), Dec(before.size())}));
        const std::size_t directoriesEnd = kDirectoriesOffset + 8 * std::size_t{DirectoryCountIn(before)};
        auto derived = [](std::size_t offset) {
            // Fields the layout derives from the placement; those with rules of
            // their own are checked below or at the end.
            switch (offset) {
                case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfCode):
                case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfInitializedData):
                case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfUninitializedData):
                case offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint):
                case offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfCode):
                case offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfData):
                case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage):
                case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders):
                case offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum):
                    return true;
                default:
                    return false;
            }
        };
        for (std::size_t k = 0; k < before.size(); ++k) {
            if (k >= kDirectoriesOffset && k < directoriesEnd) continue;  // CheckDirectories
            const TFieldName* field = nullptr;
            for (const TFieldName& f : kOptionalHeaderFields)
                if (f.offset <= k && k < f.offset + f.size) field = &f;
            if (field != nullptr && derived(field->offset)) {
                k = field->offset + field->size - 1;
                continue;
            }
            if (before[k] != fOptional[k])
                Fail(FormatMessage("the written optional header differs from the original in %s (offset %s)",
                                   {field != nullptr ? field->name : "the bytes after the data directories", Hex(k)}));
        }

        constexpr std::size_t kEntry = offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);
        const std::uint32_t entry = FieldIn(fOptional, kEntry);
        const std::uint32_t entryBefore = FieldIn(before, kEntry);
        if (entry != entryBefore) {
            // Only a missing entry point may be supplied: the first code section.
            const bool toCode = std::any_of(fTable.begin(), fTable.end(), [&](const IMAGE_SECTION_HEADER& h) {
                return (h.Characteristics & IMAGE_SCN_CNT_CODE) != 0 && h.VirtualAddress == entry;
            });
            if (entryBefore != 0 || !toCode)
                Fail(FormatMessage("the written AddressOfEntryPoint is %s; the original was %s",
                                   {Hex(entry), Hex(entryBefore)}));
        }
        constexpr std::size_t kHeaders = offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders);
        const std::uint32_t sizeOfHeaders = FieldIn(fOptional, kHeaders);
        if (sizeOfHeaders != FieldIn(before, kHeaders)) {
            // The headers as mapped end before the first section, or within
            // the image when it has none.
            std::uint64_t firstSection = fTable.empty()
                                             ? FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage))
                                             : std::numeric_limits<std::uint64_t>::max();
            for (const IMAGE_SECTION_HEADER& h : fTable)
                firstSection = std::min<std::uint64_t>(firstSection, h.VirtualAddress);
            if (sizeOfHeaders < fTableAt + kSectionHeaderSize * fTable.size() || sizeOfHeaders > firstSection)
                Fail(
                    FormatMessage("the written SizeOfHeaders %s does not cover the headers, or reaches into the "
                                  "first section",
                                  {Hex(sizeOfHeaders)}));
        }
    }

    void CheckDirectories() {
        const std::uint32_t count = DirectoryCountIn(fOptional);
        for (std::uint32_t e = 0; e < count; ++e) {
            const IMAGE_DATA_DIRECTORY now = DirectoryIn(fOptional, e);
            const IMAGE_DATA_DIRECTORY was = DirectoryIn(fBefore.optionalHeader, e);
            auto expect = [&](std::uint64_t address, std::uint64_t size) {
                if (now.VirtualAddress != address || now.Size != size)
                    Fail(FormatMessage(
                        "%s is (%s, %s bytes) in the written image; (%s, %s bytes) belongs there",
                        {DirectoryName(e), Hex(now.VirtualAddress), Hex(now.Size), Hex(address), Hex(size)}));
            };

            // An entry that a section backs follows that section.
            bool backed = false;
            for (std::size_t i = 0; i < fBefore.sections.size() && !backed; ++i) {
                if (fBefore.sections[i].directoryEntry != e || Written(i) == nullptr) continue;
                expect(Written(i)->VirtualAddress, Written(i)->VirtualSize);
                backed = true;
            }
            if (backed) continue;
            if (e == IMAGE_DIRECTORY_ENTRY_SECURITY) continue;  // CheckFileOffsetReferences
            if (e == IMAGE_DIRECTORY_ENTRY_RESOURCE && fBefore.resourcesEncoded) {
                // The size is that of the new tree (CheckResources).
                if (now.VirtualAddress != was.VirtualAddress)
                    Fail(FormatMessage("%s points at RVA %s in the written image; the resource section is at %s",
                                       {DirectoryName(e), Hex(now.VirtualAddress), Hex(was.VirtualAddress)}));
                continue;
            }
            if (e == IMAGE_DIRECTORY_ENTRY_BASERELOC && was.VirtualAddress != 0 && was.Size != 0) {
                expect(MapRva(was.VirtualAddress), was.Size);
                continue;
            }
            expect(was.VirtualAddress, was.Size);
            if (was.VirtualAddress == 0 || was.Size == 0) continue;
            const std::int32_t s = SectionBefore(was.VirtualAddress);
            if (s < 0) continue;
            const auto i = static_cast<std::size_t>(s);
            if (Moved(i))
                Fail(FormatMessage("%s points into section \"%s\", which moved from RVA %s to %s in the written image",
                                   {DirectoryName(e), Label(i), Hex(fBefore.sections[i].header.VirtualAddress),
                                    Hex(Written(i)->VirtualAddress)}));
            if (Encoded(i))
                Fail(FormatMessage("%s points into the resource section, whose bytes were written anew",
                                   {DirectoryName(e)}));
        }
    }

    // The debug directory's entries address their data by RVA and by file
    // offset; both must follow the data.
    void CheckDebugDirectory() {
        if (fBefore.debugSection < 0 || Written(static_cast<std::size_t>(fBefore.debugSection)) == nullptr) return;
        if (fDebugBytes.size() != fBefore.debugEntries.size())
            Fail("the written image does not hold the whole debug directory");
        const std::uint64_t count = fBefore.debugEntries.size() / kDebugEntrySize;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint8_t* was = fBefore.debugEntries.data() + k * kDebugEntrySize;
            const std::uint8_t* now = fDebugBytes.data() + k * kDebugEntrySize;
            const std::uint32_t address = GetU32(now + kDebugAddressOfRawData);
            const std::uint32_t pointer = GetU32(now + kDebugPointerToRawData);
            const std::uint32_t addressBefore = GetU32(was + kDebugAddressOfRawData);
            const std::uint32_t pointerBefore = GetU32(was + kDebugPointerToRawData);
            const std::uint64_t expectedAddress = addressBefore == 0 ? 0 : MapRva(addressBefore);
            const auto followed = Follow(pointerBefore, GetU32(was + kDebugSizeOfData));
            if (!followed)
                Fail(FormatMessage("the data of debug directory entry %d (file offset %s) did not come along whole "
                                   "into the written image",
                                   {Dec(k), Hex(pointerBefore)}));
            const std::uint64_t expectedPointer = *followed;
            if (address != expectedAddress)
                Fail(FormatMessage("debug directory entry %d points at RVA %s in the written image; its data is at %s",
                                   {Dec(k), Hex(address), Hex(expectedAddress)}));
            if (pointer != expectedPointer)
                Fail(FormatMessage(
                    "debug directory entry %d points at file offset %s in the written image; its data is at %s",
                    {Dec(k), Hex(pointer), Hex(expectedPointer)}));
        }
    }

    // ---- bytes addressed by file offset ----

    // The runs of bytes of the image before the save that the written image
    // holds again: the bytes after the section table, each section's bytes
    // as the model held them (not the zero filler after them, not a resource
    // section written anew) and the bytes after the last section's data.
    struct TKeptRun {
        std::uint64_t from = 0;
        std::uint64_t length = 0;
        std::uint64_t to = 0;
    };
    std::vector<TKeptRun> KeptRuns() const {
        std::vector<TKeptRun> runs;
        if (fBefore.commentSize > 0)
            runs.push_back({fBefore.commentOffset, static_cast<std::uint64_t>(fBefore.commentSize), fCommentAt});
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const TSaveSnapshot::TSection& was = fBefore.sections[i];
            const IMAGE_SECTION_HEADER* now = Written(i);
            if (!was.placed || was.header.PointerToRawData == 0 || now == nullptr || Encoded(i)) continue;
            const std::uint64_t length = std::min<std::uint64_t>(was.header.SizeOfRawData, was.rawSize);
            if (length != 0) runs.push_back({was.header.PointerToRawData, length, now->PointerToRawData});
        }
        if (fBefore.endCommentSize > 0)
            runs.push_back(
                {fBefore.endCommentOffset, static_cast<std::uint64_t>(fBefore.endCommentSize), fEndCommentAt});
        return runs;
    }

    // Where the run [offset, offset + size) of the image before the save
    // stands in the written one, when kept runs hold all of it in one piece.
    std::optional<std::uint64_t> MapRun(std::uint64_t offset, std::uint64_t size) const {
        std::optional<std::uint64_t> first;
        std::uint64_t at = offset;
        while (at < offset + size) {
            const TKeptRun* holder = nullptr;
            for (const TKeptRun& r : fKeptRuns)
                if (r.from <= at && at < r.from + r.length) {
                    holder = &r;
                    break;
                }
            if (holder == nullptr) return std::nullopt;
            const std::uint64_t target = at - holder->from + holder->to;
            if (first && target != *first + (at - offset)) return std::nullopt;
            if (!first) first = target;
            at = std::min(offset + size, holder->from + holder->length);
        }
        return first;
    }

    // Where a reference by file offset to size bytes must point in the
    // written image: at the bytes' new place when the image kept them; as it
    // was when it points at nothing (no offset, no size) or (partly) past
    // the end of the image before the save. None when the bytes were lost,
    // which the layout should have refused.
    std::optional<std::uint64_t> Follow(std::uint64_t offset, std::uint64_t size) const {
        const std::uint64_t end =
            fBefore.endCommentOffset + static_cast<std::uint64_t>(std::max<std::int64_t>(fBefore.endCommentSize, 0));
        if (offset == 0 || size == 0 || offset + size > end) return offset;
        return MapRun(offset, size);
    }

    void CheckFileOffsetReferences() {
        // Certificate table: data-directory entry 4 holds a file offset.
        if (DirectoryCountIn(fOptional) > IMAGE_DIRECTORY_ENTRY_SECURITY) {
            const IMAGE_DATA_DIRECTORY now = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_SECURITY);
            const IMAGE_DATA_DIRECTORY was = DirectoryIn(fBefore.optionalHeader, IMAGE_DIRECTORY_ENTRY_SECURITY);
            std::uint64_t expected = was.VirtualAddress;
            if (was.VirtualAddress != 0 && was.Size != 0) {
                const auto moved = MapRun(was.VirtualAddress, was.Size);
                if (!moved)
                    Fail(FormatMessage(
                        "the certificate table (file offset %s, %s bytes) did not come along whole into the written "
                        "image",
                        {Hex(was.VirtualAddress), Hex(was.Size)}));
                expected = *moved;
                if (!fFile.Contains(expected, was.Size))
                    Fail(FormatMessage("the certificate table (file offset %s, %s bytes) lies outside the written file",
                                       {Hex(expected), Hex(was.Size)}));
            }
            if (now.VirtualAddress != expected || now.Size != was.Size)
                Fail(FormatMessage(
                    "%s is (%s, %s bytes) in the written image; the table is at file offset %s (%s bytes)",
                    {DirectoryName(IMAGE_DIRECTORY_ENTRY_SECURITY), Hex(now.VirtualAddress), Hex(now.Size),
                     Hex(expected), Hex(was.Size)}));
        }

        // COFF symbol table and the string table after it.
        const std::uint32_t symbolsBefore = fBefore.coffHeader.PointerToSymbolTable;
        if (symbolsBefore == 0) {
            if (fCOFF.PointerToSymbolTable != 0)
                Fail(FormatMessage("the written COFF header has PointerToSymbolTable %s; the original had none",
                                   {Hex(fCOFF.PointerToSymbolTable)}));
        } else {
            const auto expected = Follow(symbolsBefore, fBefore.symbolTablesSize);
            if (!expected)
                Fail(FormatMessage(
                    "the COFF symbol and string tables (file offset %s, %s bytes) did not come along whole into the "
                    "written image",
                    {Hex(symbolsBefore), Hex(fBefore.symbolTablesSize)}));
            if (fCOFF.PointerToSymbolTable != *expected)
                Fail(FormatMessage(
                    "the written COFF header has PointerToSymbolTable %s; the symbol table is at file offset %s",
                    {Hex(fCOFF.PointerToSymbolTable), Hex(*expected)}));
            const std::uint64_t records = kSymbolSize * fCOFF.NumberOfSymbols;
            const std::uint64_t strings = *expected + records;
            if (fStringTableSize.size() != 4) fFile.Require(strings, 4, "The COFF string table");
            const std::uint32_t stringsSize = GetU32(fStringTableSize.data());
            if (fBefore.symbolTablesSize != 0 && records + stringsSize != fBefore.symbolTablesSize)
                Fail(FormatMessage(
                    "the COFF string table at file offset %s has length %s in the written image; it had %s",
                    {Hex(strings), Hex(stringsSize), Hex(fBefore.symbolTablesSize - records)}));
            fFile.Require(strings, std::max<std::uint32_t>(stringsSize, 4), "The COFF string table");
        }

        // The relocation and line-number pointers of the section headers.
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
            const IMAGE_SECTION_HEADER* now = Written(i);
            if (now == nullptr) continue;
            const IMAGE_SECTION_HEADER& was = fBefore.sections[i].header;
            auto follows = [&](const char* field, std::uint32_t value, std::uint32_t before, std::uint64_t size) {
                const auto expected = Follow(before, size);
                if (!expected)
                    Fail(FormatMessage("the bytes that %s %s of section \"%s\" points at (%s bytes) did not come "
                                       "along whole into the written image",
                                       {field, Hex(before), Label(i), Hex(size)}));
                if (value != *expected)
                    Fail(FormatMessage("section \"%s\" has %s %s in the written image; %s belongs there",
                                       {Label(i), field, Hex(value), Hex(*expected)}));
            };
            follows("PointerToRelocations", now->PointerToRelocations, was.PointerToRelocations,
                    10ull * was.NumberOfRelocations);
            follows("PointerToLinenumbers", now->PointerToLinenumbers, was.PointerToLinenumbers,
                    6ull * was.NumberOfLinenumbers);
        }
    }

    void CheckCommentAndEndComment() {
        if (fBefore.commentSize > 0) {
            if (fCommentRun < 0)
                fFile.Require(fCommentAt, static_cast<std::uint64_t>(fBefore.commentSize),
                              "The bytes after the section table");
            const TExpectedRun& run = fRuns[static_cast<std::size_t>(fCommentRun)];
            if (!run.Same())
                Fail(FormatMessage(
                    "the bytes after the section table differ from the original at file offset %s (within %s bytes)",
                    {Hex(fCommentAt + run.difference), Dec(TBlockDigests::kBlockSize)}));
        }
        const auto endSize = static_cast<std::uint64_t>(std::max<std::int64_t>(fBefore.endCommentSize, 0));
        if (fSize != fEndCommentAt + endSize)
            Fail(FormatMessage("the written file holds %s bytes; the sections' data end at %s and %s bytes follow them",
                               {Hex(fSize), Hex(fEndCommentAt), Hex(endSize)}));
        if (fEndCommentRun >= 0) {
            const TExpectedRun& run = fRuns[static_cast<std::size_t>(fEndCommentRun)];
            if (!run.Same())
                Fail(FormatMessage(
                    "the bytes after the last section differ from the original at file offset %s (within %s bytes)",
                    {Hex(fEndCommentAt + run.difference), Dec(TBlockDigests::kBlockSize)}));
        }
    }

    // ---- resources ----

    void CheckResources() {
        if (!fBefore.resourcesEncoded) return;
        const auto i = static_cast<std::size_t>(fBefore.resourceSection);
        const IMAGE_SECTION_HEADER* section = Written(i);
        if (section == nullptr) Fail("the resource section is missing from the written section table");
        const IMAGE_DATA_DIRECTORY entry = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_RESOURCE);
        if (entry.VirtualAddress != section->VirtualAddress)
            Fail(FormatMessage("%s points at RVA %s in the written image; the resource section begins at %s",
                               {DirectoryName(IMAGE_DIRECTORY_ENTRY_RESOURCE), Hex(entry.VirtualAddress),
                                Hex(section->VirtualAddress)}));
        if (entry.Size > section->VirtualSize)
            Fail(FormatMessage(
                "%s gives %s bytes, more than the resource section's %s",
                {DirectoryName(IMAGE_DIRECTORY_ENTRY_RESOURCE), Hex(entry.Size), Hex(section->VirtualSize)}));

        // The directory as mapped, cut to the entry's size: a reader that
        // honours the size must find every resource inside it.
        const std::uint64_t fromFile =
            std::min<std::uint64_t>({entry.Size, section->SizeOfRawData, section->VirtualSize});
        if (fResourceBytes.size() != fromFile)
            fFile.Require(section->PointerToRawData, fromFile, "The resource section");
        fResourceBytes.resize(entry.Size, 0);
        std::vector<std::unique_ptr<TResourceDetails>> decoded;
        try {
            DecodeResourceSection(fResourceBytes, section->VirtualAddress, 0, nullptr, decoded);
        } catch (const Exception& e) {
            Fail("the written resource section cannot be read back: " + e.Message());
        }

        const std::vector<TSaveSnapshot::TResourceItem> expected = ItemsInWrittenOrder(fBefore.items);
        for (std::size_t k = 0; k < std::min(decoded.size(), expected.size()); ++k) {
            TResourceDetails& item = *decoded[k];
            const TSaveSnapshot::TResourceItem& want = expected[k];
            const std::string wanted = ItemText(want.type, want.name, want.language);
            if (item.ResourceType() != want.type || item.ResourceName() != want.name ||
                item.ResourceLanguage() != want.language)
                Fail(FormatMessage(
                    "the written resource section holds %s as item %d; %s belongs there",
                    {ItemText(item.ResourceType(), item.ResourceName(), item.ResourceLanguage()), Dec(k), wanted}));
            if (static_cast<std::uint32_t>(item.CodePage()) != want.codePage)
                Fail(FormatMessage("resource %s has code page %s in the written image; the module's item has %s",
                                   {wanted, Dec(static_cast<std::uint32_t>(item.CodePage())), Dec(want.codePage)}));
            const TMemoryStream& data = item.RawData();
            if (data.ByteSize() != want.size || DigestOf(data.Memory(), data.ByteSize()) != want.digest)
                Fail(FormatMessage(
                    "the data of resource %s in the written image (%s bytes) differ from the module's item (%s bytes)",
                    {wanted, Dec(data.ByteSize()), Dec(want.size)}));
        }
        if (decoded.size() != expected.size())
            Fail(FormatMessage("the written resource section holds %s items; the module holds %s",
                               {Dec(decoded.size()), Dec(expected.size())}));
    }

    // ---- base relocations ----

    std::vector<std::size_t> ChangedSections() const {
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < fBefore.sections.size(); ++i)
            if (Moved(i) || Encoded(i)) changed.push_back(i);
        return changed;
    }

    // The written section whose bytes hold the base relocations; looked for
    // only when a section moved or was written anew.
    const IMAGE_SECTION_HEADER* RelocationHolder() {
        if (ChangedSections().empty() || DirectoryCountIn(fOptional) <= IMAGE_DIRECTORY_ENTRY_BASERELOC) return nullptr;
        fRelocations = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_BASERELOC);
        if (fRelocations.VirtualAddress == 0 || fRelocations.Size == 0) return nullptr;
        for (const IMAGE_SECTION_HEADER& h : fTable)
            if (h.VirtualAddress <= fRelocations.VirtualAddress &&
                std::uint64_t{fRelocations.VirtualAddress} + fRelocations.Size <=
                    std::uint64_t{h.VirtualAddress} + std::min(h.SizeOfRawData, h.VirtualSize))
                return &h;
        return nullptr;
    }

    // A base relocation inside a section that moved, or inside a resource
    // section written anew, would patch the wrong bytes when the image loads.
    void CheckBaseRelocations() {
        const std::vector<std::size_t> changed = ChangedSections();
        if (changed.empty() || fRelocations.VirtualAddress == 0 || fRelocations.Size == 0) return;
        if (fRelocationBytes.size() != fRelocations.Size) {
            if (std::any_of(changed.begin(), changed.end(), [&](std::size_t i) { return Moved(i); }))
                Fail(
                    "the base relocations of the written image cannot be read, so the sections that moved cannot be "
                    "shown free of them");
            return;
        }
        const TByteReader relocs(fRelocationBytes.data(), fRelocationBytes.size(), "base relocation table");
        for (std::uint64_t pos = 0; pos + 8 <= relocs.Size();) {
            const std::uint32_t page = relocs.U32(pos, "A base relocation block");
            const std::uint32_t blockSize = relocs.U32(pos + 4, "A base relocation block");
            if (blockSize < 8) break;  // padding after the last block
            const std::uint64_t blockEnd = std::min<std::uint64_t>(pos + blockSize, relocs.Size());
            const bool touches = std::any_of(changed.begin(), changed.end(), [&](std::size_t i) {
                const IMAGE_SECTION_HEADER& h = fBefore.sections[i].header;
                return page < std::uint64_t{h.VirtualAddress} + h.VirtualSize &&
                       std::uint64_t{page} + 0x1000 > h.VirtualAddress;
            });
            for (std::uint64_t at = pos + 8; touches && at + 2 <= blockEnd; at += 2) {
                const std::uint16_t item = relocs.U16(at, "A base relocation");
                if ((item >> 12) == 0) continue;
                const std::uint64_t target = std::uint64_t{page} + (item & 0x0FFFu);
                const std::int32_t s = SectionBefore(target);
                if (s < 0) continue;
                const auto i = static_cast<std::size_t>(s);
                if (Moved(i))
                    Fail(FormatMessage(
                        "a base relocation applies at RVA %s, inside section \"%s\", which moved from RVA %s to %s in "
                        "the written image",
                        {Hex(target), Label(i), Hex(fBefore.sections[i].header.VirtualAddress),
                         Hex(Written(i)->VirtualAddress)}));
                if (Encoded(i))
                    Fail(FormatMessage(
                        "a base relocation applies at RVA %s, inside the resource section, whose bytes were written "
                        "anew",
                        {Hex(target)}));
            }
            pos += blockSize;
        }
    }

    void CheckChecksum() {
        const std::uint8_t* field = Head(fCheckSumAt, kFieldSize, "The CheckSum field");
        const std::uint32_t stored = GetU32(field);
        const std::uint32_t computed = fChecksum.Value(fCheckSumAt, field);
        if (stored != computed)
            Fail(FormatMessage("the written image stores the checksum %s, but the checksum of its bytes is %s",
                               {Hex(stored), Hex(computed)}));
    }

    const TSaveSnapshot& fBefore;
    TPEModule& fModule;
    TStream& fStream;
    std::uint64_t fStart;
    std::uint64_t fSize;
    // Bounds of the written image (no bytes: it is read from the stream).
    TByteReader fFile;
    std::vector<std::uint8_t> fHead;

    IMAGE_DOS_HEADER fDOS{};
    std::uint64_t fLfanew = 0;
    IMAGE_FILE_HEADER fCOFF{};
    std::vector<std::uint8_t> fOptional;
    std::uint64_t fCheckSumAt = 0;
    std::uint64_t fTableAt = 0;
    std::vector<IMAGE_SECTION_HEADER> fTable;
    std::uint32_t fSectionAlignment = 0;
    // Per section of the list: its index in the written table, or -1.
    std::vector<std::int32_t> fWritten;
    // Where the bytes after the section table and those after the last
    // section's data stand in the written image.
    std::uint64_t fCommentAt = 0;
    std::uint64_t fEndCommentAt = 0;
    // The runs of the image before the save that the written one keeps (set
    // once the written sections are matched to the original ones).
    std::vector<TKeptRun> fKeptRuns;

    // What the pass checks, and what it keeps for a closer look.
    std::vector<TExpectedRun> fRuns;
    std::int32_t fStubRun = -1;
    std::int32_t fCommentRun = -1;
    std::int32_t fEndCommentRun = -1;
    std::vector<std::int32_t> fContentRun;
    std::vector<std::int32_t> fZeroRun;
    std::vector<std::uint8_t> fResourceBytes;
    std::vector<std::uint8_t> fDebugBytes;
    IMAGE_DATA_DIRECTORY fRelocations{};
    std::vector<std::uint8_t> fRelocationBytes;
    std::vector<std::uint8_t> fStringTableSize;
    TImageChecksum fChecksum;
};

}  // namespace

// ---- digests ----

std::uint64_t DigestOf(const std::uint8_t* data, std::size_t size) {
    // Per lane of 64-bit words, a running sum and a sum of the running sums
    // (which depends on where each word stands); mixed once at the end.
    std::uint64_t sums[4] = {0, 0, 0, 0};
    std::uint64_t weighted[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            sums[lane] += Load64(data + i + 8 * lane);
            weighted[lane] += sums[lane];
        }
    }
    std::uint64_t h = kPrime3 * (size + 1);
    for (; i < size; ++i) h = Mix(h, std::uint64_t{data[i]} + 1);
    for (std::size_t lane = 0; lane < 4; ++lane) h = Mix(Mix(h, sums[lane]), weighted[lane]);
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

TBlockDigests::TBlockDigests(const std::uint8_t* data, std::size_t size,
                             const std::vector<std::uint64_t>& skippedFields)
    : fSize(size) {
    fBlocks.reserve((size + kBlockSize - 1) / kBlockSize);
    for (std::uint64_t start = 0; start < size; start += kBlockSize)
        fBlocks.push_back(BlockDigest(data + start, start,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - start)),
                                      skippedFields));
}

// ---- the snapshot ----

TSaveSnapshot::TSaveSnapshot(TPEModule& module) {
    dosHeader = module.DOSHeader();
    dosStub = TBlockDigests(module.DOSStub().Memory(), module.DOSStub().ByteSize());
    coffHeader = module.COFFHeader();
    optionalHeader = module.OptionalHeaderBytes();
    const std::uint32_t directoryCount = DirectoryCountIn(optionalHeader);

    const auto count = static_cast<std::size_t>(module.ImageSectionCount());
    for (std::size_t i = 0; i < count; ++i) {
        const TImageSection& s = *module.GetImageSection(static_cast<std::int32_t>(i));
        TSection section;
        section.name = s.SectionName();
        section.header = s.SectionHeader();
        section.rawSize = s.RawData().ByteSize();
        section.uninitialized = static_cast<std::uint64_t>(std::max(s.UninitializedDataSize(), 0));
        section.directoryEntry = s.DirectoryEntry();
        section.placed = section.header.VirtualAddress != 0 || section.header.PointerToRawData != 0;
        section.ownContent = typeid(s) != typeid(TImageSection);
        sections.push_back(std::move(section));
    }

    // The resource section as the resource module finds it: the first section
    // whose place holds the entry's address.
    if (directoryCount > IMAGE_DIRECTORY_ENTRY_RESOURCE) {
        const IMAGE_DATA_DIRECTORY d = DirectoryIn(optionalHeader, IMAGE_DIRECTORY_ENTRY_RESOURCE);
        for (std::size_t i = 0; i < count; ++i) {
            const IMAGE_SECTION_HEADER& h = sections[i].header;
            if (d.VirtualAddress < h.VirtualAddress ||
                d.VirtualAddress >= std::uint64_t{h.VirtualAddress} + h.VirtualSize)
                continue;
            if (d.Size != 0) resourceSection = static_cast<std::int32_t>(i);
            break;
        }
    }
    resourcesEncoded = resourceSection >= 0 && dynamic_cast<TPEResourceModule*>(&module) != nullptr;
    if (resourcesEncoded) {
        for (std::int32_t k = 0; k < module.GetResourceCount(); ++k) {
            TResourceDetails& item = *module.GetResourceDetails(k);
            const TMemoryStream& data = item.Data();
            items.push_back({item.ResourceType(), item.ResourceName(), item.ResourceLanguage(),
                             static_cast<std::uint32_t>(item.CodePage()), data.ByteSize(),
                             DigestOf(data.Memory(), data.ByteSize())});
        }
    }

    // The debug directory, when a section other than the resource section
    // holds all of it.
    if (directoryCount > IMAGE_DIRECTORY_ENTRY_DEBUG) {
        const IMAGE_DATA_DIRECTORY d = DirectoryIn(optionalHeader, IMAGE_DIRECTORY_ENTRY_DEBUG);
        for (std::size_t i = 0; i < count && d.VirtualAddress != 0 && d.Size != 0; ++i) {
            const IMAGE_SECTION_HEADER& h = sections[i].header;
            if (!sections[i].placed || d.VirtualAddress < h.VirtualAddress ||
                d.VirtualAddress >= std::uint64_t{h.VirtualAddress} + h.VirtualSize)
                continue;
            const std::uint64_t start = d.VirtualAddress - h.VirtualAddress;
            const std::uint64_t size = d.Size / kDebugEntrySize * kDebugEntrySize;
            if (static_cast<std::int32_t>(i) != resourceSection && start + size <= sections[i].rawSize) {
                const std::uint8_t* raw = module.GetImageSection(static_cast<std::int32_t>(i))->RawData().Memory();
                debugSection = static_cast<std::int32_t>(i);
                debugOffset = start;
                debugEntries.assign(raw + start, raw + start + size);
                for (std::uint64_t at = start; at < start + size; at += kDebugEntrySize) {
                    debugPointerFields.push_back(at + kDebugAddressOfRawData);
                    debugPointerFields.push_back(at + kDebugPointerToRawData);
                }
            }
            break;
        }
    }

    for (std::size_t i = 0; i < count; ++i) {
        if ((resourcesEncoded && static_cast<std::int32_t>(i) == resourceSection) || sections[i].ownContent) continue;
        const TMemoryStream& raw = module.GetImageSection(static_cast<std::int32_t>(i))->RawData();
        sections[i].digests = TBlockDigests(
            raw.Memory(), raw.ByteSize(),
            static_cast<std::int32_t>(i) == debugSection ? debugPointerFields : std::vector<std::uint64_t>{});
    }

    // The comment block follows the headers of the sections that had a place;
    // the end comment follows the last section data, as the parse found it.
    const auto placed = static_cast<std::uint64_t>(
        std::count_if(sections.begin(), sections.end(), [](const TSection& s) { return s.placed; }));
    commentOffset = static_cast<std::uint64_t>(std::max(dosHeader._lfanew, 0)) + 24 + coffHeader.SizeOfOptionalHeader +
                    kSectionHeaderSize * placed;
    commentSize = module.CommentSize();
    if (commentSize > 0) comment = TBlockDigests(module.CommentBlock().data(), module.CommentBlock().size());
    endCommentOffset = commentOffset + static_cast<std::uint64_t>(std::max<std::int64_t>(commentSize, 0));
    for (const TSection& s : sections)
        if (s.placed && s.header.PointerToRawData != 0 && s.header.SizeOfRawData != 0)
            endCommentOffset = std::max<std::uint64_t>(
                endCommentOffset, std::uint64_t{s.header.PointerToRawData} + s.header.SizeOfRawData);
    symbolTablesSize = module.SymbolTablesSize();
    endCommentSize = module.EndCommentSize();
    if (endCommentSize > 0) endComment = TBlockDigests(module.EndComment().data(), module.EndComment().size());
}

void CheckWrittenImage(const TSaveSnapshot& before, TPEModule& module, TStream& s, std::uint64_t start) {
    TWrittenImageCheck(before, module, s, start).Run();
}

void CheckWrittenImage(const TSaveSnapshot& before, TPEModule& module, std::span<const std::uint8_t> written) {
    TMemoryStream s(std::vector<std::uint8_t>(written.begin(), written.end()));
    CheckWrittenImage(before, module, s, 0);
}

}  // namespace sw
