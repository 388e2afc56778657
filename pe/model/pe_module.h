// A PE executable image: the COFF level plus the DOS header and stub, the
// optional header with its data directories, and the bytes outside headers
// and section data (the comment block after the section table and the end
// comment after the last section's data). Parses PE32 images, and PE32+
// (64-bit) images when asked to, lays them out again and writes them, and
// answers directory, import and export queries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pe/model/pe_base.h"
#include "pe/model/pe_format.h"

namespace sw {

// Bytes the model keeps as they were in the image it parsed: a copy of their
// own, or, for an image loaded from a stream, the part of the buffer the image
// was read into, which they then keep alive.
class TKeptBytes {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    TKeptBytes() = default;
    // size bytes at data, which owner holds.
    TKeptBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : fData(std::move(owner), data), fSize(size) {}
    static TKeptBytes Copy(const std::uint8_t* data, std::size_t size) {
        auto copy = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
        const std::uint8_t* bytes = copy->data();
        return TKeptBytes(std::move(copy), bytes, size);
    }

    const std::uint8_t* data() const { return fData.get(); }
    std::size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + fSize; }
    void clear() { *this = TKeptBytes(); }

    friend bool operator==(const TKeptBytes& a, const TKeptBytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const TKeptBytes& a, const std::vector<std::uint8_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::shared_ptr<const std::uint8_t> fData;
    std::size_t fSize = 0;
};

// What LoadImageFile does with the certificate table of the file it reads.
enum class TCertificateTableUse { Keep, Remove };

class TPEModule : public TPEBase {
public:
    TPEModule() = default;
    ~TPEModule() override = default;

    // PE32+ images are parsed only when the caller opens them; otherwise
    // their magic is refused as "Invalid Windows Image", like any other that
    // is not PE32. Off by default.
    void SetOpensPE32Plus(bool opens) { fOpensPE32Plus = opens; }
    bool OpensPE32Plus() const { return fOpensPE32Plus; }

    void ParseImage(const std::uint8_t* data, std::size_t size) override;
    void RebuildImage() override;
    void SaveToStream(TStream& s) override;
    // Whether RebuildImage encodes the resource section anew from a list of
    // items (so that the check of a save reads those items back from it).
    virtual bool EncodesResources() const { return false; }
    // Why the resource section cannot reach virtualSize bytes in place
    // (a section after it would have to move and may not), or nothing when
    // it can. Refuses (EPEException) what the layout refuses before it
    // places anything.
    std::optional<std::string> WhyResourceCannotGrow(std::uint64_t virtualSize);

    // ---- where a resource tree goes (write/tree_placement.cpp) ----
    // Why the resource section cannot grow to virtualSize bytes in memory
    // where it is (a section after it would have to move and may not), or
    // nothing when it can.
    std::optional<std::string> WhyTreeCannotGrowInPlace(const TImageSection& section, std::uint64_t virtualSize);
    // The RVA of a section added after the last one, for a tree that cannot
    // stay in place for the reason why. EPEException, led by that reason,
    // when there is no room for one more section header before the first
    // section's data (section data are never shifted to make room).
    std::uint32_t EndTreeRva(const std::string& why);
    // Lays the image out with tree (encoded for rva, from EndTreeRva) in a
    // new last section that backs data-directory entry 2; every section
    // already there keeps its place and bytes, and vacated (the old resource
    // section, if any) gives up the usual name. On failure the model is as
    // it was, and the failure goes on.
    void LayOutWithEndTree(std::vector<std::uint8_t> tree, std::uint32_t rva, TImageSection* vacated);

    // ---- loading with or without the certificate table (write/certificate_table.cpp) ----
    // Loads the file name once its headers are found where an image has
    // them (LocateImageHeaders: EPEException "The file is not a PE image
    // (...)" otherwise, before anything is parsed), and returns the
    // certificate table the file holds, if any. Keep: the file is loaded as
    // LoadFromFile loads it, the table with it. Remove: a file with a table
    // is read whole and loaded as RemoveCertificateTable gives it (its
    // EPEException when the table cannot be cut off the end of the file),
    // the file taken as its source (TakeSourceFile), so that a save still
    // refuses once another program changed it; CertificateTable() is then
    // none.
    std::optional<TCertificateTable> LoadImageFile(const std::u16string& name, TCertificateTableUse use);

    // ---- header and directory queries ----
    IMAGE_DOS_HEADER DOSHeader() const { return fDOSHeader; }
    const TMemoryStream& DOSStub() const { return fDOSStub; }
    // Whether the image parsed is PE32+, and where its optional header's
    // fields lie (PE32 before parsing).
    bool IsPE32Plus() const { return HeaderFormat().plus; }
    const TOptionalHeaderFormat& HeaderFormat() const { return OptionalHeaderFormatOf(fOptionalHeader); }
    // The first 224 bytes of a PE32 optional header; bytes the image lacks
    // are 0. EPEException for a PE32+ image, whose header OptionalHeader64
    // gives.
    IMAGE_OPTIONAL_HEADER32 OptionalHeader() const;
    // The first 240 bytes of a PE32+ optional header, in the same way;
    // EPEException for a PE32 image.
    IMAGE_OPTIONAL_HEADER64 OptionalHeader64() const;
    // ImageBase, of either width.
    std::uint64_t ImageBase() const;
    std::uint32_t DataDirectoryCount() const;
    // The entry inside the model's own optional header; ERangeError "Index
    // exceeds data directory count" for an index not below the count (and
    // for a negative one).
    IMAGE_DATA_DIRECTORY* GetDataDirectory(std::int32_t index);
    // Position of the section holding directory entry entryNo (offset set to
    // the entry's RVA minus the section's RVA), or -1.
    std::int32_t FindDirectoryEntrySection(std::int32_t entryNo, std::uint32_t& offset);
    TImageSection* FindExportSection(std::uint32_t& offset);
    TImageSection* FindImportSection(std::uint32_t& offset);
    TImageSection* FindResourceSection(std::uint32_t& offset);
    // The certificate table that data-directory entry 4 names (a file offset
    // and a size: an Authenticode signature, valid or not); none when the
    // optional header does not count the entry or either field is 0. Valid
    // once the image is loaded (LoadFromFile, LoadFromStream, LoadImageFile).
    std::optional<TCertificateTable> CertificateTable() const;
    // Whether CertificateTable names one.
    bool HasCertificateTable() const;
    // Whether DllCharacteristics has IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY:
    // a signed image then loads only while its signature is valid.
    bool ForcesIntegrity() const;
    // Whether the CLR header that entry 14 locates has
    // COMIMAGE_FLAGS_STRONGNAMESIGNED; false when there is none. EPEException
    // when the entry names a header whose Flags do not lie in a section's
    // file data.
    bool IsStrongNameSigned();

    // ---- export and import queries (answers only from inside the section) ----
    std::uint32_t ExportCount();
    // False (name and ordinal untouched) when there is no such export.
    bool GetExportDetails(std::uint32_t idx, std::string& name, std::uint32_t& ordinal);
    std::int32_t ImportCount();
    // A copy of descriptor idx, or none.
    std::optional<TImageImportDescriptor> GetImport(std::int32_t idx);
    static bool ImportDescriptorInUse(const TImageImportDescriptor& d);
    // What descriptor idx imports, from its lookup table (its import address
    // table when it has none): a name, or an ordinal when the entry's top bit
    // is set (bit 31 of a PE32 entry, bit 63 of a PE32+ one). The list ends
    // at the zero entry, or where the table or a name leaves the section.
    struct TImportedFunction {
        std::string name;       // empty for one imported by ordinal
        std::uint16_t ordinal;  // the ordinal, or the name's hint
        bool byOrdinal;
    };
    std::vector<TImportedFunction> GetImportedFunctions(std::int32_t idx);

    // ---- raw pieces kept for writing ----
    std::int32_t CommentSize() const { return fCommentSize; }
    const std::vector<std::uint8_t>& CommentBlock() const { return fCommentBlock; }
    // The end comment's size; its bytes are EndComment followed by those of
    // the source tail, when the load left them in the file.
    std::int32_t EndCommentSize() const { return fEndCommentSize; }
    const TKeptBytes& EndComment() const { return fEndComment; }
    const std::vector<std::uint8_t>& OptionalHeaderBytes() const { return fOptionalHeader; }

protected:
    // A 32-bit field of the optional header (FileAlignment, say).
    std::uint32_t OptionalHeaderField(std::size_t offset) const;

    TMemoryStream fDOSStub;
    std::vector<std::uint8_t> fCommentBlock;
    std::int32_t fCommentSize = 0;
    // Bytes taken off the front of the comment block for the header of a
    // section added since the image was read or last laid out: the block's
    // bytes lie that much further from the section table than the headers
    // of the placed sections reach.
    std::uint32_t fCommentTaken = 0;
    TKeptBytes fEndComment;
    std::int32_t fEndCommentSize = 0;
    IMAGE_DOS_HEADER fDOSHeader{};
    bool fOpensPE32Plus = false;
    // SizeOfOptionalHeader bytes laid out as IMAGE_OPTIONAL_HEADER32 or
    // IMAGE_OPTIONAL_HEADER64 as its magic says; empty before parsing.
    std::vector<std::uint8_t> fOptionalHeader;

    // RVA ranges (start, size) of data that other structures reach by
    // address and that the layout therefore may not move; none here.
    virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> PinnedRanges() { return {}; }

    // The steps of RebuildImage (write/pe_layout.cpp).
    friend class TImageLayout;

private:
    // ---- the steps of ParseImage (model/pe_module_parse.cpp) ----
    // Empties the model of whatever an earlier parse left in it.
    void ClearParsedImage();
    // Reads the DOS header and stub; returns the PE signature's offset.
    std::uint64_t ParseDOSHeader(const TByteReader& image);
    // Reads the PE signature, COFF header and optional header; returns where the section table starts.
    std::uint64_t ParseNTHeaders(const TByteReader& image, std::uint64_t lfanew);
    // The section headers the COFF header counts, read from the table at tableStart.
    std::vector<IMAGE_SECTION_HEADER> ReadSectionTable(const TByteReader& image, std::uint64_t tableStart);
    // Adds a section per header, refusing data that add up to more than imageSize bytes.
    void AddParsedSections(const TByteReader& image, const std::vector<IMAGE_SECTION_HEADER>& headers,
                           std::uint64_t imageSize);
    // Keeps the bytes from the section table's end (tableEnd) to the first section data.
    void ParseCommentBlock(const TByteReader& image, const std::vector<IMAGE_SECTION_HEADER>& headers,
                           std::uint64_t tableEnd);
    // Keeps the bytes of the image (data, size) after the section data (endOfData).
    void ParseEndComment(const TByteReader& image, const std::uint8_t* data, std::size_t size,
                         std::uint64_t endOfData, std::uint64_t leftInFile);
};

}  // namespace sw
