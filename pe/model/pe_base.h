// The COFF level of an image: the COFF file header, the sections in table
// order, the COFF symbol table and string table, and the three virtual
// operations that reading and writing are built on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/model/image_section.h"
#include "pe/model/pe_types.h"
#include "platform/byte_reader.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "resources/resource_module.h"

namespace sw {

// The file an image was loaded from, and the bytes at the end of the image
// that the load left there (see TPEBase::LoadFromFile).
struct TSourceTail {
    std::u16string path;       // the file as it was named
    TFileStamp stamp;          // its size and write time when it was read
    std::uint64_t offset = 0;  // where the bytes left there start in it
    std::uint64_t length = 0;  // they run to its end; 0 when none were left
};

class TPEBase : public TResourceModule {
public:
    TPEBase() = default;
    ~TPEBase() override = default;

    // Reads the whole stream (from position 0 to its end) into memory and
    // parses it; the memory copy is released afterwards, apart from what the
    // parse keeps of it (see fLoadedImage).
    void LoadFromStream(TStream& s) override;
    // Reads the file as LoadFromStream does, except that a large run of bytes
    // at its end that the parse does not look at (an overlay after the
    // sections' data and the COFF tables) is left in the file: the image
    // keeps its place (SourceTail) and a save copies it from there in pieces
    // of bounded size, so memory does not grow with it.
    void LoadFromFile(const std::u16string& name) override;
    // For an image loaded (LoadFromStream) from bytes read out of a file:
    // that file, and its size and write time when they were read, so that a
    // save refuses, as after LoadFromFile, when the file changed since.
    void TakeSourceFile(const std::u16string& name, const TFileStamp& stamp);
    // The run of bytes at the end of the image that the load left in its
    // file; none when the image holds all its bytes.
    const TSourceTail* SourceTail() const { return fSourceTail && fSourceTail->length != 0 ? &*fSourceTail : nullptr; }
    // Hands the source tail's bytes to sink in order, in pieces of at most
    // 1 MiB. Refuses (EReadError) when the file is no longer the one read:
    // its size or write time changed, or it ends early.
    void ReadSourceTail(const std::function<void(const std::uint8_t*, std::size_t)>& sink);
    // Refuses (EReadError) when the file the image was loaded from changed
    // since it was read, so that a save does not put a copy of a file
    // another program is changing in place of the target; then lets go of
    // the file.
    void BeforeReplace() override;
    // After a save that replaced the file the image was loaded from, the new
    // file stands for it (and holds the source tail).
    void SaveToFile(const std::u16string& FileName) override;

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
    std::int32_t SymbolCount() const { return fSymbolCount; }
    // None when the image has no symbol table; "List index out of bounds (%d)"
    // outside an existing table.
    TSymbol* GetSymbol(std::int32_t idx) const;
    // Raw record index -> owning symbol; none when there is no symbol table.
    const std::vector<TSymbol*>* SymbolTableIndex() const;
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
    // which is given its full capacity before it is filled. All three are
    // made from fSymbolBytes on the first question about a symbol.
    void BuildSymbols() const;
    mutable std::vector<TSymbol> fSymbols;
    mutable std::vector<TSymbol*> fSymbolTable;
    mutable std::vector<TSymbol*> fSymbolTableIndex;
    bool fHasSymbols = false;
    // The symbols (records that are not auxiliary) the table holds.
    std::int32_t fSymbolCount = 0;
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
    // While LoadFromFile has ParseImage parse the part of the file before
    // the bytes it leaves there, their count; 0 otherwise.
    std::uint64_t fTailLoading = 0;
    // The file the image was loaded from, when it was; none when it was
    // parsed from memory.
    std::optional<TSourceTail> fSourceTail;
    // The source tail's file while it is open.
    std::unique_ptr<TFileStream> fSourceFile;
    // Where the last save wrote the source tail, from the start of the image.
    std::uint64_t fTailWrittenAt = 0;
    // Forgets the file the image was loaded from, and lets go of it.
    void DropSourceTail();
};

}  // namespace sw
