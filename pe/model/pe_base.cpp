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

// The zero-ended string at offset inside [0, end) of the reader; fails when
// no zero byte comes before end.
std::string_view ZeroEndedString(const TByteReader& table, std::uint64_t offset, std::string_view structure) {
    const std::uint8_t* begin = table.Bytes(offset, 0, structure);
    const std::uint8_t* end = table.Data() + table.Size();
    const std::uint8_t* zero = std::find(begin, end, std::uint8_t{0});
    if (zero == end) throw EPEException(std::string(structure) + " is not ended within the COFF string table");
    return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin)};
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

void TPEBase::LoadFromFile(const std::u16string& name) { TResourceModule::LoadFromFile(name); }

void TPEBase::ParseImage(const std::uint8_t*, std::size_t) {}

// ---- COFF symbol and string tables ----

void TPEBase::DecodeStringTable(const TByteReader& image) {
    fStringTable.reset();
    fStringTableLength = 0;
    if (fCOFFHeader.PointerToSymbolTable == 0) return;
    // The string table follows the symbol records; a cut symbol table is
    // reported as such rather than as a missing string table.
    image.Require(fCOFFHeader.PointerToSymbolTable, kSymbolRecordSize * fCOFFHeader.NumberOfSymbols,
                  "The COFF symbol table");
    const std::uint64_t start = StringTableOffset(fCOFFHeader);
    const std::uint32_t length = image.U32(start, "The COFF string table length");
    if (length < 4) {
        throw EPEException("The COFF string table length " + std::to_string(length) + " is below 4");
    }
    fStringTableLength = length;
    if (length == 4) return;
    // Each string takes at least one byte, so the list cannot outgrow the bytes checked here.
    const TByteReader table = image.Sub(start, length, "The COFF string table");
    fStringTable.emplace();
    std::uint64_t offset = 4;
    while (offset < length) {
        const std::string_view s = ZeroEndedString(table, offset, "The last COFF string");
        fStringTable->push_back(AnsiToWide(s));
        offset += s.size() + 1;
    }
}

std::uint64_t TPEBase::SymbolTablesSize() const {
    if (fCOFFHeader.PointerToSymbolTable == 0) return 0;
    return kSymbolRecordSize * fCOFFHeader.NumberOfSymbols + fStringTableLength;
}

void TPEBase::DecodeSymbolTable(const TByteReader& image) {
    ClearSymbolTable();
    const std::uint32_t count = fCOFFHeader.NumberOfSymbols;
    if (count == 0 || fCOFFHeader.PointerToSymbolTable == 0) return;
    const std::uint8_t* records =
        image.Bytes(fCOFFHeader.PointerToSymbolTable, kSymbolRecordSize * count, "The COFF symbol table");

    // Long names are read from the string table, which DecodeStringTable has
    // already checked: its length field lies inside the image and is at least 4.
    std::optional<TByteReader> strings;
    const auto stringTable = [&]() -> const TByteReader& {
        if (!strings) {
            const std::uint64_t start = StringTableOffset(fCOFFHeader);
            strings.emplace(
                image.Sub(start, image.U32(start, "The COFF string table length"), "The COFF string table"));
        }
        return *strings;
    };

    fHasSymbols = true;
    fSymbols.reserve(count);
    fSymbolTable.reserve(count);
    fSymbolTableIndex.reserve(count);
    std::uint32_t i = 0;
    while (i < count) {
        const std::uint8_t* rec = records + kSymbolRecordSize * i;
        std::string name;
        if (GetU32(rec) == 0) {
            const std::uint32_t offset = GetU32(rec + 4);
            const std::string where = "The long name of COFF symbol " + std::to_string(i);
            if (offset >= stringTable().Size()) {
                throw EPEException(where + " lies outside the COFF string table (offset " + std::to_string(offset) +
                                   ", table length " + std::to_string(stringTable().Size()) + ")");
            }
            name = std::string(ZeroEndedString(stringTable(), offset, where));
        } else {
            const auto* begin = reinterpret_cast<const char*>(rec);
            name.assign(begin, std::find(begin, begin + 8, '\0'));
        }
        const std::uint8_t aux = rec[17];
        if (static_cast<std::uint64_t>(i) + 1 + aux > count) {
            throw EPEException("The auxiliary records of COFF symbol " + std::to_string(i) +
                               " run past the end of the symbol table (" + std::to_string(count) + " records)");
        }
        fSymbols.push_back(std::make_unique<TSymbol>(std::move(name), i, GetU32(rec + 8), GetU16(rec + 12),
                                                     GetU16(rec + 14), rec[16]));
        TSymbol* sym = fSymbols.back().get();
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
    return fSymbolTable[static_cast<std::size_t>(idx)];
}

std::string TPEBase::GetStringTableEntry(std::int32_t idx) const {
    if (idx < 0 || idx >= StringTableCount()) RaiseListIndexError(idx);
    return WideToAnsi((*fStringTable)[static_cast<std::size_t>(idx)]);
}

}  // namespace sw
