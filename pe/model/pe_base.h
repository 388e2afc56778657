// The COFF level of an image: the COFF file header, the sections in table
// order, the COFF symbol table and string table, and the three virtual
// operations that reading and writing are built on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/model/image_section.h"
#include "pe/model/pe_types.h"
#include "platform/byte_reader.h"
#include "platform/stream.h"
#include "resources/resource_module.h"

namespace sw {

class TPEBase : public TResourceModule {
public:
    TPEBase() = default;
    ~TPEBase() override = default;

    // Reads the whole stream (from position 0 to its end) into memory and
    // parses it; the memory copy is released afterwards, apart from what the
    // parse keeps of it (see fLoadedImage).
    void LoadFromStream(TStream& s) override;
    void LoadFromFile(const std::u16string& name) override;

    // Called by the layout once every section is placed, before the size
    // fields of the optional header are stored.
    virtual void AfterLayout() {}
    // Parses an image held in memory.
    virtual void ParseImage(const std::uint8_t* data, std::size_t size);
    // Recomputes the layout and the headers before writing.
    virtual void RebuildImage() {}

    // ---- section queries ----
    std::int32_t ImageSectionCount() const { return static_cast<std::int32_t>(fSectionList.size()); }
    TImageSection* GetImageSection(std::int32_t index) const;  // "List index out of bounds (%d)"
    TImageSection* GetSectionByName(const std::string& name) const;
    TImageSection* FindSectionByCharacteristics(std::uint32_t mask) const;
    std::uint32_t GetSizeByCharacteristics(std::uint32_t mask) const;
    std::uint32_t GetCodeSize() const { return GetSizeByCharacteristics(IMAGE_SCN_CNT_CODE); }
    std::uint32_t GetIDataSize() const { return GetSizeByCharacteristics(IMAGE_SCN_CNT_INITIALIZED_DATA); }
    std::uint32_t GetUDataSize() const { return GetSizeByCharacteristics(IMAGE_SCN_CNT_UNINITIALIZED_DATA); }
    IMAGE_FILE_HEADER COFFHeader() const { return fCOFFHeader; }

    // ---- symbol and string queries ----
    std::int32_t SymbolCount() const { return static_cast<std::int32_t>(fSymbolTable.size()); }
    // None when the image has no symbol table; "List index out of bounds (%d)"
    // outside an existing table.
    TSymbol* GetSymbol(std::int32_t idx) const;
    // Raw record index -> owning symbol; none when there is no symbol table.
    const std::vector<TSymbol*>* SymbolTableIndex() const { return fHasSymbols ? &fSymbolTableIndex : nullptr; }
    std::int32_t StringTableCount() const { return fStringCount; }
    // The bytes the COFF symbol table and the string table after it take in
    // the image as read (records plus the string table's length field's
    // value); 0 when the image has no symbol table.
    std::uint64_t SymbolTablesSize() const;
    // The string in the ANSI code page; "List index out of bounds (%d)" for
    // an index outside the table, and for any index when there is none.
    std::string GetStringTableEntry(std::int32_t idx) const;

    // Adds a section at the end of the list (the layout places it).
    TImageSection* AddSection(std::unique_ptr<TImageSection> section);

protected:
    // Both tables are read only when PointerToSymbolTable is not 0 and the
    // records with the string table's length field after them lie in the
    // image: a pointer to bytes the file does not hold (left behind by a tool
    // that dropped the tables or cut the file; loaders ignore it) stands for
    // no table and is kept as it is. Long-name offsets and the string table
    // are checked against the image. The records and strings are kept as raw bytes: the
    // image's own when they lie at or after keptFrom in the buffer that
    // LoadFromStream read (pages it keeps, see fLoadedImage), a copy
    // otherwise. Names are read out of them only when asked for.
    void DecodeStringTable(const TByteReader& image, std::uint64_t keptFrom);
    void DecodeSymbolTable(const TByteReader& image);
    void ClearSymbolTable();

    IMAGE_FILE_HEADER fCOFFHeader{};
    std::vector<std::unique_ptr<TImageSection>> fSectionList;
    // The image object owns its symbols; the two lists point into fSymbols,
    // which is given its full capacity before it is filled.
    std::vector<TSymbol> fSymbols;
    std::vector<TSymbol*> fSymbolTable;
    std::vector<TSymbol*> fSymbolTableIndex;
    bool fHasSymbols = false;
    // The symbol records followed by the string table, as read; none when
    // the image has no symbol table.
    std::shared_ptr<const std::uint8_t> fSymbolBytes;
    // The bytes of the records in fSymbolBytes; the string table follows them.
    std::uint64_t fSymbolRecordsSize = 0;
    // The string table's length field as read; 0 when there was none.
    std::uint32_t fStringTableLength = 0;
    // The number of zero-ended strings in the string table.
    std::int32_t fStringCount = 0;
    // Where each string starts inside the string table; worked out on the
    // first GetStringTableEntry.
    mutable std::vector<std::uint32_t> fStringStarts;
    // While LoadFromStream has ParseImage parse the buffer it read the stream
    // into, that buffer; none otherwise. A parse may keep a part of it rather
    // than copy the part, and give back the pages before that part: bytes of
    // the image handed to ParseImage are not read after TPEModule::ParseImage
    // returns.
    std::shared_ptr<TPageBuffer> fLoadedImage;
};

}  // namespace sw
