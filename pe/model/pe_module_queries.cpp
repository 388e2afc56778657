// Queries on the optional header and its data directories, and on the export
// and import data found through them. Export and import answers come only
// from inside the raw data of the section that holds the directory: an RVA
// that leads outside it gives no answer.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/exceptions.h"

namespace sw {

namespace {

// Bytes checked before any export-directory field is read. NumberOfNames (offset 24),
// AddressOfNames (32) and AddressOfNameOrdinals (36) all fall inside these bytes, so once
// Contains(offset, 40) holds, dereferencing U32At at those offsets always has a value.
constexpr std::uint32_t kExportDirectorySize = 40;

// The section's raw data addressed by RVA; every read is checked against it.
class TSectionView {
public:
    // The view keeps a reference to the section's byte vector, so it must be used only while that
    // section and its data stay unchanged.
    explicit TSectionView(const TImageSection& s)
        : fBytes(s.RawData().Bytes()), fVirtualAddress(s.SectionHeader().VirtualAddress) {}

    // Offset in the raw data of an RVA, or none when it lies before the section.
    std::optional<std::uint64_t> Offset(std::uint32_t rva) const {
        // An RVA below the section start has no offset. No upper bound is checked here: the caller
        // passes the result to Contains, or a read that checks it. Example: VirtualAddress 0x2000
        // and rva 0x2010 give offset 0x10.
        if (rva < fVirtualAddress) return std::nullopt;
        return rva - fVirtualAddress;
    }
    bool Contains(std::uint64_t offset, std::uint64_t length) const {
        // Written as a subtraction so that offset plus length can never overflow. With 100 bytes,
        // offset 96 and length 4 pass, but offset 97 fails.
        return offset <= fBytes.size() && length <= fBytes.size() - offset;
    }
    // Takes an offset into the raw data, not an RVA.
    std::optional<std::uint32_t> U32At(std::uint64_t offset) const {
        if (!Contains(offset, 4)) return std::nullopt;
        return GetU32(fBytes.data() + offset);
    }
    // Used for PE32+ thunk entries, which are 8 bytes wide.
    std::optional<std::uint64_t> U64AtRva(std::uint64_t rva) const {
        if (rva < fVirtualAddress || !Contains(rva - fVirtualAddress, 8)) return std::nullopt;
        return GetQWord(fBytes.data() + (rva - fVirtualAddress));
    }
    std::optional<std::uint16_t> U16AtRva(std::uint64_t rva) const {
        if (rva < fVirtualAddress || !Contains(rva - fVirtualAddress, 2)) return std::nullopt;
        return GetU16(fBytes.data() + (rva - fVirtualAddress));
    }
    std::optional<std::uint32_t> U32AtRva(std::uint64_t rva) const {
        if (rva < fVirtualAddress) return std::nullopt;
        return U32At(rva - fVirtualAddress);
    }
    // The zero-ended string at an RVA; none when it does not end inside.
    std::optional<std::string> StringAtRva(std::uint32_t rva) const {
        const auto offset = Offset(rva);
        // An offset at or past the end has no string. A zero at the offset itself gives an empty
        // string, not none.
        if (!offset || *offset >= fBytes.size()) return std::nullopt;
        const auto begin = fBytes.begin() + static_cast<std::ptrdiff_t>(*offset);
        // The search stops at the end of the raw data, so an unterminated name gives none rather
        // than reading past the section.
        const auto zero = std::find(begin, fBytes.end(), std::uint8_t{0});
        if (zero == fBytes.end()) return std::nullopt;
        return std::string(begin, zero);
    }
    // The descriptor is copied with memcpy, so the raw data need not be aligned for the struct.
    std::optional<TImageImportDescriptor> DescriptorAt(std::uint64_t offset) const {
        if (!Contains(offset, sizeof(TImageImportDescriptor))) return std::nullopt;
        TImageImportDescriptor d;
        std::memcpy(&d, fBytes.data() + offset, sizeof d);
        return d;
    }

private:
    const std::vector<std::uint8_t>& fBytes;
    std::uint32_t fVirtualAddress;
};

// Data-directory entry e, or none when the optional header does not count it
// or does not hold its bytes.
std::optional<IMAGE_DATA_DIRECTORY> DirectoryEntry(const TPEModule& module, std::uint32_t e) {
    // The count and the bytes are checked separately, because the header's count can name more
    // entries than its copied bytes hold.
    if (e >= module.DataDirectoryCount()) return std::nullopt;
    const TByteReader header(module.OptionalHeaderBytes(), "optional header");
    const std::uint64_t at = DataDirectoryOffset(module.HeaderFormat(), e);
    // Returns none rather than throwing, so callers can treat a short header as having no such
    // directory.
    if (!header.Contains(at, kDataDirectorySize)) return std::nullopt;
    return header.Read<IMAGE_DATA_DIRECTORY>(at, "data directory");
}

}  // namespace

IMAGE_OPTIONAL_HEADER32 TPEModule::OptionalHeader() const {
    if (IsPE32Plus()) throw EPEException("The image is PE32+; its optional header is an IMAGE_OPTIONAL_HEADER64");
    // The struct is zero-filled first, so fields past the copied bytes read as 0. For example, a
    // 112-byte header fills only the first 112 bytes.
    IMAGE_OPTIONAL_HEADER32 h;
    std::memset(&h, 0, sizeof h);
    if (!fOptionalHeader.empty()) std::memcpy(&h, fOptionalHeader.data(), std::min(sizeof h, fOptionalHeader.size()));
    return h;
}

IMAGE_OPTIONAL_HEADER64 TPEModule::OptionalHeader64() const {
    if (!IsPE32Plus()) throw EPEException("The image is not PE32+; its optional header is an IMAGE_OPTIONAL_HEADER32");
    IMAGE_OPTIONAL_HEADER64 h;
    std::memset(&h, 0, sizeof h);
    // Same as OptionalHeader: copies at most the bytes held, and the rest stays zero.
    std::memcpy(&h, fOptionalHeader.data(), std::min(sizeof h, fOptionalHeader.size()));
    return h;
}

std::uint64_t TPEModule::ImageBase() const {
    const TOptionalHeaderFormat& format = HeaderFormat();
    // Pointer width comes from the header format: 8 for PE32+, 4 otherwise. A header too short to
    // hold the field gives 0.
    if (fOptionalHeader.size() < format.imageBase + format.wordSize) return 0;
    const std::uint8_t* p = fOptionalHeader.data() + format.imageBase;
    return format.wordSize == 8 ? GetQWord(p) : GetU32(p);
}

std::uint32_t TPEModule::DataDirectoryCount() const {
    const TOptionalHeaderFormat& format = HeaderFormat();
    // Returns 0 when the header cannot hold the count field. Otherwise the count is returned as
    // stored, and is not capped to the entries present.
    if (fOptionalHeader.size() < format.dataDirectories) return 0;
    return GetU32(fOptionalHeader.data() + format.numberOfRvaAndSizes);
}

IMAGE_DATA_DIRECTORY* TPEModule::GetDataDirectory(std::int32_t index) {
    const TOptionalHeaderFormat& format = HeaderFormat();
    // The end of entry index (index + 1 entries in) must lie inside the copied header. A negative
    // index is rejected by the first test in the next line.
    const std::uint64_t end = DataDirectoryOffset(format, static_cast<std::uint64_t>(index) + 1);
    if (index < 0 || static_cast<std::uint32_t>(index) >= DataDirectoryCount() || end > fOptionalHeader.size()) {
        throw ERangeError("Index exceeds data directory count");
    }
    // Returns a pointer into fOptionalHeader. Writes through it change the header, and the pointer
    // goes stale once a new parse clears the vector.
    return reinterpret_cast<IMAGE_DATA_DIRECTORY*>(fOptionalHeader.data() +
                                                   DataDirectoryOffset(format, static_cast<std::uint64_t>(index)));
}

std::int32_t TPEModule::FindDirectoryEntrySection(std::int32_t entryNo, std::uint32_t& offset) {
    // Throws ERangeError through GetDataDirectory when the entry does not exist.
    const IMAGE_DATA_DIRECTORY entry = *GetDataDirectory(entryNo);
    for (std::int32_t i = 0; i < ImageSectionCount(); ++i) {
        const IMAGE_SECTION_HEADER& h = GetImageSection(i)->SectionHeader();
        // The sum is 64-bit, so start plus VirtualSize cannot wrap. The section is matched on its
        // virtual range, not its raw size, so the offset may lie past the section's file data.
        const std::uint64_t start = h.VirtualAddress;
        if (entry.VirtualAddress < start || entry.VirtualAddress >= start + h.VirtualSize) continue;
        // An entry of size 0 names no data, even when its address falls in a section.
        if (entry.Size == 0) return -1;
        // offset is written only on success. Example: VA 0x3000, VirtualSize 0x1000 and entry
        // 0x3450 give section i with offset 0x450.
        offset = entry.VirtualAddress - h.VirtualAddress;
        return i;
    }
    return -1;
}

TImageSection* TPEModule::FindExportSection(std::uint32_t& offset) {
    // Only this finder zeroes offset. The import and resource finders leave it untouched when
    // nothing is found.
    offset = 0;
    const std::int32_t idx = FindDirectoryEntrySection(IMAGE_DIRECTORY_ENTRY_EXPORT, offset);
    return idx < 0 ? nullptr : GetImageSection(idx);
}

TImageSection* TPEModule::FindImportSection(std::uint32_t& offset) {
    const std::int32_t idx = FindDirectoryEntrySection(IMAGE_DIRECTORY_ENTRY_IMPORT, offset);
    return idx < 0 ? nullptr : GetImageSection(idx);
}

TImageSection* TPEModule::FindResourceSection(std::uint32_t& offset) {
    const std::int32_t idx = FindDirectoryEntrySection(IMAGE_DIRECTORY_ENTRY_RESOURCE, offset);
    return idx < 0 ? nullptr : GetImageSection(idx);
}

// ---- signatures ----

std::optional<TCertificateTable> TPEModule::CertificateTable() const {
    // The table's "address" is a file offset; either field 0 names no table.
    const std::optional<IMAGE_DATA_DIRECTORY> entry = DirectoryEntry(*this, IMAGE_DIRECTORY_ENTRY_SECURITY);
    // Returns none when either field is 0, without looking at any section.
    if (!entry || entry->VirtualAddress == 0 || entry->Size == 0) return std::nullopt;
    return TCertificateTable{entry->VirtualAddress, entry->Size};
}

bool TPEModule::HasCertificateTable() const { return CertificateTable().has_value(); }

bool TPEModule::ForcesIntegrity() const {
    const TByteReader header(fOptionalHeader, "optional header");
    // DllCharacteristics sits at offset 70 in both layouts. PE32+ drops BaseOfData but widens
    // ImageBase by four bytes, so the PE32 offset also serves PE32+. A header too short gives
    // false.
    constexpr std::uint64_t at = offsetof(IMAGE_OPTIONAL_HEADER32, DllCharacteristics);
    return header.Contains(at, 2) &&
           (header.U16(at, "DllCharacteristics") & IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY) != 0;
}

bool TPEModule::IsStrongNameSigned() {
    const std::optional<IMAGE_DATA_DIRECTORY> entry = DirectoryEntry(*this, IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR);
    // A missing or zero directory means the image is not strong-name signed. Only a directory that
    // points outside every section throws.
    if (!entry || entry->VirtualAddress == 0 || entry->Size == 0) return false;
    std::uint32_t offset = 0;
    const std::int32_t idx =
        FindDirectoryEntrySection(static_cast<std::int32_t>(IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR), offset);
    if (idx < 0)
        throw EPEException(FormatMessage("The CLR header (RVA %s, %s bytes) lies outside every section",
                                         {HexText(entry->VirtualAddress), std::to_string(entry->Size)}));
    const TImageSection& section = *GetImageSection(idx);
    const std::string what = "file data of section " + SectionNameText(section.SectionHeader());
    const TByteReader data(section.RawData().Memory(), section.RawData().ByteSize(), what);
    // Flags is read relative to the section's raw data, at the directory's offset within the
    // section plus the field's offset.
    const std::uint32_t flags = data.U32(std::uint64_t{offset} + kCor20FlagsOffset, "The CLR header's Flags");
    return (flags & COMIMAGE_FLAGS_STRONGNAMESIGNED) != 0;
}

// ---- exports ----

std::uint32_t TPEModule::ExportCount() {
    std::uint32_t offset = 0;
    const TImageSection* s = FindExportSection(offset);
    if (!s) return 0;
    const TSectionView view(*s);
    if (!view.Contains(offset, kExportDirectorySize)) return 0;
    // Returns NumberOfNames, so exports that have an ordinal but no name are not counted.
    return *view.U32At(offset + 24);
}

bool TPEModule::GetExportDetails(std::uint32_t idx, std::string& name, std::uint32_t& ordinal) {
    std::uint32_t offset = 0;
    const TImageSection* s = FindExportSection(offset);
    if (!s) return false;
    const TSectionView view(*s);
    if (!view.Contains(offset, kExportDirectorySize)) return false;
    // idx is bounded by the same NumberOfNames that ExportCount returns.
    if (idx >= *view.U32At(offset + 24)) return false;
    const std::uint32_t names = *view.U32At(offset + 32);
    const std::uint32_t ordinals = *view.U32At(offset + 36);
    // The sums are done in 64 bits, so idx times the entry width cannot wrap. For example,
    // ordinals 0x5100 and idx 3 read at 0x5106, and names 0x5000 read at 0x500C. The ordinal is
    // returned as stored in the table.
    const auto ordinalValue = view.U16AtRva(static_cast<std::uint64_t>(ordinals) + 2ull * idx);
    const auto nameRva = view.U32AtRva(static_cast<std::uint64_t>(names) + 4ull * idx);
    if (!ordinalValue || !nameRva) return false;
    auto nameValue = view.StringAtRva(*nameRva);
    if (!nameValue) return false;
    // name and ordinal are written only when every read succeeds.
    name = std::move(*nameValue);
    ordinal = *ordinalValue;
    return true;
}

// ---- imports ----

bool TPEModule::ImportDescriptorInUse(const TImageImportDescriptor& d) {
    // A descriptor whose five fields are all zero ends the import table.
    return d.Characteristics != 0 || d.TimeDateStamp != 0 || d.ForwarderChain != 0 || d.Name != 0 || d.FirstThunk != 0;
}

std::int32_t TPEModule::ImportCount() {
    std::uint32_t offset = 0;
    const TImageSection* s = FindImportSection(offset);
    if (!s) return 0;
    const TSectionView view(*s);
    std::int32_t count = 0;
    // The walk goes through 20-byte descriptors until a zero descriptor or the end of the
    // section's raw data, so the count never reaches past the section.
    for (std::uint64_t at = offset;; at += sizeof(TImageImportDescriptor)) {
        const auto d = view.DescriptorAt(at);
        if (!d || !ImportDescriptorInUse(*d)) return count;
        ++count;
    }
}

std::optional<TImageImportDescriptor> TPEModule::GetImport(std::int32_t idx) {
    if (idx < 0) return std::nullopt;
    std::uint32_t offset = 0;
    const TImageSection* s = FindImportSection(offset);
    if (!s) return std::nullopt;
    const TSectionView view(*s);
    std::uint64_t at = offset;
    // Each call walks from the first descriptor, so fetching entry idx costs idx + 1 reads.
    for (std::int32_t i = 0;; ++i, at += sizeof(TImageImportDescriptor)) {
        const auto d = view.DescriptorAt(at);
        if (!d || !ImportDescriptorInUse(*d)) return std::nullopt;
        if (i == idx) return d;
    }
}

std::vector<TPEModule::TImportedFunction> TPEModule::GetImportedFunctions(std::int32_t idx) {
    std::vector<TImportedFunction> functions;
    const auto d = GetImport(idx);
    if (!d) return functions;
    std::uint32_t offset = 0;
    // GetImport found this section just above, so s is not null here.
    const TImageSection* s = FindImportSection(offset);
    const TSectionView view(*s);
    const std::uint64_t width = HeaderFormat().wordSize;
    // The top bit of a thunk marks import by ordinal: bit 31 for PE32 and bit 63 for PE32+.
    const std::uint64_t ordinalFlag = std::uint64_t{1} << (8 * width - 1);
    // Uses the lookup table (Characteristics) when set, and falls back to FirstThunk otherwise.
    const std::uint32_t table = d->Characteristics != 0 ? d->Characteristics : d->FirstThunk;
    // Each step reads further into the section, so the walk ends at its end.
    for (std::uint64_t rva = table;; rva += width) {
        const std::optional<std::uint64_t> entry =
            width == 8 ? view.U64AtRva(rva) : std::optional<std::uint64_t>(view.U32AtRva(rva));
        if (!entry || *entry == 0) break;
        if ((*entry & ordinalFlag) != 0) {
            // An ordinal import keeps the low 16 bits and an empty name. For example, the PE32
            // entry 0x80000010 gives ordinal 16.
            functions.push_back(TImportedFunction{{}, static_cast<std::uint16_t>(*entry & 0xFFFFu), true});
            continue;
        }
        // Otherwise the low 31 bits are the RVA of a 2-byte hint followed by the zero-ended name.
        const auto nameRva = static_cast<std::uint32_t>(*entry & 0x7FFFFFFFu);
        const auto hint = view.U16AtRva(nameRva);
        auto name = view.StringAtRva(nameRva + 2);
        // An unreadable hint or name ends the walk, and the entries after it are dropped.
        if (!hint || !name) break;
        functions.push_back(TImportedFunction{std::move(*name), *hint, false});
    }
    return functions;
}

}  // namespace sw
