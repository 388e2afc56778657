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

void TPEBase::DecodeSymbolTable(const TByteReader&) {
    ClearSymbolTable();
    const std::uint32_t count = fCOFFHeader.NumberOfSymbols;
    if (count == 0 || fSymbolBytes == nullptr) return;
    // DecodeStringTable has checked the records and the string table against
    // the image and kept them. Here every record is checked and the symbols
    // counted; the symbol objects are made only when asked for (BuildSymbols),
    // which a stamping run never does.
    const std::uint8_t* records = fSymbolBytes.get();
    std::uint32_t i = 0;
    std::int32_t symbols = 0;
    while (i < count) {
        const std::uint8_t* rec = records + kSymbolRecordSize * i;
        if (GetU32(rec) == 0) {
            // A long name: a string of the string table, which ends with a
            // zero byte (DecodeStringTable has seen to that).
            const std::uint32_t offset = GetU32(rec + 4);
            if (offset >= fStringTableLength) {
                throw EPEException("The long name of COFF symbol " + std::to_string(i) +
                                   " lies outside the COFF string table (offset " + std::to_string(offset) +
                                   ", table length " + std::to_string(fStringTableLength) + ")");
            }
        }
        const std::uint8_t aux = rec[17];
        if (static_cast<std::uint64_t>(i) + 1 + aux > count) {
            throw EPEException("The auxiliary records of COFF symbol " + std::to_string(i) +
                               " run past the end of the symbol table (" + std::to_string(count) + " records)");
        }
        ++symbols;
        i += 1u + aux;
    }
    fHasSymbols = true;
    fSymbolCount = symbols;
}

void TPEBase::BuildSymbols() const {
    if (!fHasSymbols || !fSymbolTable.empty()) return;
    const std::uint32_t count = fCOFFHeader.NumberOfSymbols;
    const std::uint8_t* records = fSymbolBytes.get();
    const std::uint8_t* strings = records + fSymbolRecordsSize;
    fSymbols.reserve(static_cast<std::size_t>(fSymbolCount));
    fSymbolTable.reserve(static_cast<std::size_t>(fSymbolCount));
    fSymbolTableIndex.reserve(count);
    // DecodeSymbolTable has checked every offset and count used here.
    for (std::uint32_t i = 0; i < count;) {
        const std::uint8_t* rec = records + kSymbolRecordSize * i;
        const std::uint8_t* name = rec;
        std::size_t nameLimit = 8;
        if (GetU32(rec) == 0) {
            const std::uint32_t offset = GetU32(rec + 4);
            name = strings + offset;
            nameLimit = fStringTableLength - offset;
        }
        const std::uint8_t aux = rec[17];
        TSymbol* sym = &fSymbols.emplace_back(name, nameLimit, i, GetU32(rec + 8), GetU16(rec + 12),
                                              GetU16(rec + 14), rec[16]);
        fSymbolTable.push_back(sym);
        fSymbolTableIndex.insert(fSymbolTableIndex.end(), 1u + aux, sym);
        i += 1u + aux;
    }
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
