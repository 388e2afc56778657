// The COFF level of an image: loading from streams and files, the COFF symbol
// and string tables, and the queries on sections, symbols and strings.
#include "pe/model/pe_base.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "pe/model/pe_format.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/scope_guard.h"

namespace sw {

namespace {

// File offset of the string table: right after the symbol records.
std::uint64_t StringTableOffset(const IMAGE_FILE_HEADER& h) {
    return static_cast<std::uint64_t>(h.PointerToSymbolTable) + kSymbolRecordSize * h.NumberOfSymbols;
}

}  // namespace

void TPEBase::LoadFromStream(TStream& s) {
    s.Seek(0, SeekOrigin::Begin);
    const std::uint64_t size = s.Size();
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw EPEException("The image is too large (" + std::to_string(size) + " bytes)");
    }
    // Fresh pages, which the read fills without the program zeroing them first.
    const auto buffer = std::make_shared<TPageBuffer>(static_cast<std::size_t>(size));
    s.ReadBuffer(buffer->Data(), buffer->Size());
    // The parse may keep part of the buffer (see fLoadedImage), which is
    // cleared when the parse ends, however it ends.
    fLoadedImage = buffer;
    const TScopeGuard release([this] { fLoadedImage.reset(); });
    ParseImage(buffer->Data(), buffer->Size());
}

void TPEBase::ParseImage(const std::uint8_t*, std::size_t) {}

// ---- COFF symbol and string tables ----

void TPEBase::DecodeStringTable(const TByteReader& image, std::uint64_t keptFrom) {
    fSymbolBytes.reset();
    fSymbolRecordsSize = 0;
    fStringTableLength = 0;
    fStringCount = 0;
    fStringStarts.clear();
    const std::uint32_t pointer = fCOFFHeader.PointerToSymbolTable;
    const std::uint64_t records = kSymbolRecordSize * fCOFFHeader.NumberOfSymbols;
    const std::uint64_t start = StringTableOffset(fCOFFHeader);
    // The records and the string table's length field must lie in the file;
    // a pointer to bytes the file does not hold is stale, not damage.
    if (pointer == 0 || !image.Contains(pointer, records + 4)) return;
    const std::uint32_t length = image.U32(start, "The COFF string table length");
    if (length < 4) {
        throw EPEException("The COFF string table length " + std::to_string(length) + " is below 4");
    }
    const TByteReader table = image.Sub(start, length, "The COFF string table");
    // Every string ends with a zero byte, so the table's last byte is one.
    if (length > 4 && table.Data()[length - 1] != 0) {
        throw EPEException("The last COFF string is not ended within the COFF string table");
    }
    fStringCount = static_cast<std::int32_t>(std::count(table.Data() + 4, table.Data() + length, std::uint8_t{0}));
    fStringTableLength = length;
    fSymbolRecordsSize = records;

    const std::uint8_t* bytes = image.Bytes(pointer, records + length, "The COFF symbol table");
    if (fLoadedImage != nullptr && fLoadedImage->Data() == image.Data() && fLoadedImage->Size() == image.Size() &&
        pointer >= keptFrom) {
        fSymbolBytes = std::shared_ptr<const std::uint8_t>(fLoadedImage, bytes);
    } else {
        auto copy = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + records + length);
        const std::uint8_t* copied = copy->data();
        fSymbolBytes = std::shared_ptr<const std::uint8_t>(std::move(copy), copied);
    }
}

std::uint64_t TPEBase::SymbolTablesSize() const {
    if (fSymbolBytes == nullptr) return 0;
    return fSymbolRecordsSize + fStringTableLength;
}

namespace {

// Walks the symbol records (records, then the string table of
// stringTableLength bytes right after them), checking each long-name offset
// and auxiliary count, and hands every symbol to visit(index, record, name,
// name limit, auxiliary count). DecodeStringTable has checked that the
// records and the string table lie in the image and that the table's last
// string ends within it.
template <typename Visit>
void WalkSymbols(const std::uint8_t* records, std::uint64_t recordsSize, std::uint32_t count,
                 std::uint32_t stringTableLength, Visit&& visit) {
    const std::uint8_t* strings = records + recordsSize;
    for (std::uint32_t i = 0; i < count;) {
        const std::uint8_t* rec = records + kSymbolRecordSize * i;
        const std::uint8_t* name = rec;
        std::size_t nameLimit = 8;
        if (GetU32(rec) == 0) {
            // A long name: a string of the string table, which ends with a
            // zero byte.
            const std::uint32_t offset = GetU32(rec + 4);
            if (offset >= stringTableLength) {
                throw EPEException("The long name of COFF symbol " + std::to_string(i) +
                                   " lies outside the COFF string table (offset " + std::to_string(offset) +
                                   ", table length " + std::to_string(stringTableLength) + ")");
            }
            name = strings + offset;
            nameLimit = stringTableLength - offset;
        }
        const std::uint8_t aux = rec[17];
        if (static_cast<std::uint64_t>(i) + 1 + aux > count) {
            throw EPEException("The auxiliary records of COFF symbol " + std::to_string(i) +
                               " run past the end of the symbol table (" + std::to_string(count) + " records)");
        }
        visit(i, rec, name, nameLimit, aux);
        i += 1u + aux;
    }
}

}  // namespace

void TPEBase::DecodeSymbolTable(const TByteReader&) {
    ClearSymbolTable();
    const std::uint32_t count = fCOFFHeader.NumberOfSymbols;
    if (count == 0 || fSymbolBytes == nullptr) return;
    // Every record is checked and the symbols counted here; the symbol
    // objects are made only when asked for (BuildSymbols), which a stamping
    // run never does.
    std::int32_t symbols = 0;
    WalkSymbols(fSymbolBytes.get(), fSymbolRecordsSize, count, fStringTableLength,
                [&symbols](std::uint32_t, const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t) {
                    ++symbols;
                });
    fHasSymbols = true;
    fSymbolCount = symbols;
}

void TPEBase::BuildSymbols() const {
    if (!fHasSymbols || !fSymbolTable.empty()) return;
    fSymbols.reserve(static_cast<std::size_t>(fSymbolCount));
    fSymbolTable.reserve(static_cast<std::size_t>(fSymbolCount));
    fSymbolTableIndex.reserve(fCOFFHeader.NumberOfSymbols);
    WalkSymbols(fSymbolBytes.get(), fSymbolRecordsSize, fCOFFHeader.NumberOfSymbols, fStringTableLength,
                [this](std::uint32_t i, const std::uint8_t* rec, const std::uint8_t* name, std::size_t nameLimit,
                       std::uint8_t aux) {
                    TSymbol* sym = &fSymbols.emplace_back(name, nameLimit, i, GetU32(rec + 8), GetU16(rec + 12),
                                                          GetU16(rec + 14), rec[16]);
                    fSymbolTable.push_back(sym);
                    fSymbolTableIndex.insert(fSymbolTableIndex.end(), 1u + aux, sym);
                });
}

void TPEBase::ClearSymbolTable() {
    fSymbolTable.clear();
    fSymbolTableIndex.clear();
    fSymbols.clear();
    fHasSymbols = false;
    fSymbolCount = 0;
}

// ---- section queries ----

TImageSection* TPEBase::GetImageSection(std::int32_t index) const {
    if (index < 0 || index >= ImageSectionCount()) RaiseListIndexError(index);
    return fSectionList[static_cast<std::size_t>(index)].get();
}

TImageSection* TPEBase::GetSectionByName(const std::string& name) const {
    for (const auto& s : fSectionList) {
        if (s->SectionName() == name) return s.get();
    }
    return nullptr;
}

TImageSection* TPEBase::FindSectionByCharacteristics(std::uint32_t mask) const {
    for (const auto& s : fSectionList) {
        if ((s->SectionHeader().Characteristics & mask) != 0) return s.get();
    }
    return nullptr;
}

std::uint32_t TPEBase::GetSizeByCharacteristics(std::uint32_t mask) const {
    std::uint32_t sum = 0;
    for (const auto& s : fSectionList) {
        if ((s->SectionHeader().Characteristics & mask) != 0) sum += s->SectionHeader().VirtualSize;
    }
    return sum;
}

TImageSection* TPEBase::AddSection(std::unique_ptr<TImageSection> section) {
    fSectionList.push_back(std::move(section));
    return fSectionList.back().get();
}

// ---- symbol and string queries ----

TSymbol* TPEBase::GetSymbol(std::int32_t idx) const {
    if (!fHasSymbols) return nullptr;
    if (idx < 0 || idx >= SymbolCount()) RaiseListIndexError(idx);
    BuildSymbols();
    return fSymbolTable[static_cast<std::size_t>(idx)];
}

const std::vector<TSymbol*>* TPEBase::SymbolTableIndex() const {
    if (!fHasSymbols) return nullptr;
    BuildSymbols();
    return &fSymbolTableIndex;
}

std::string TPEBase::GetStringTableEntry(std::int32_t idx) const {
    if (idx < 0 || idx >= StringTableCount()) RaiseListIndexError(idx);
    const std::uint8_t* table = fSymbolBytes.get() + fSymbolRecordsSize;
    const std::uint8_t* end = table + fStringTableLength;
    if (fStringStarts.empty()) {
        fStringStarts.reserve(static_cast<std::size_t>(fStringCount));
        for (const std::uint8_t* at = table + 4; at < end; at = std::find(at, end, std::uint8_t{0}) + 1) {
            fStringStarts.push_back(static_cast<std::uint32_t>(at - table));
        }
    }
    const auto* begin = reinterpret_cast<const char*>(table + fStringStarts[static_cast<std::size_t>(idx)]);
    const std::string_view text(begin, static_cast<std::size_t>(std::find(begin, reinterpret_cast<const char*>(end), '\0') - begin));
    return WideToAnsi(AnsiToWide(text));
}

}  // namespace sw
