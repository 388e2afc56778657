// Reading a PE32 or PE32+ image held in memory into the model: DOS header and stub,
// COFF and optional headers, sections, symbol and string tables, and the
// bytes before the first and after the last section data.
#include <algorithm>
#include <cstring>
#include <limits>

#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/exceptions.h"

namespace sw {

namespace {

// Where the section data end: past the last byte of section data any section
// has, or past the headers and the comment block (commentSize bytes from
// tableEnd) when none has any.
std::uint64_t EndOfSectionData(const std::vector<IMAGE_SECTION_HEADER>& headers, std::uint64_t tableEnd,
                               std::int32_t commentSize) {
    std::uint64_t endOfData = tableEnd + static_cast<std::uint64_t>(std::max(commentSize, 0));
    for (const IMAGE_SECTION_HEADER& h : headers) {
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0) {
            endOfData = std::max(endOfData, static_cast<std::uint64_t>(h.PointerToRawData) + h.SizeOfRawData);
        }
    }
    return endOfData;
}

}  // namespace

void TPEModule::ParseImage(const std::uint8_t* data, std::size_t size) {
    ClearParsedImage();
    // Bytes of the image that follow data in a file, left there by
    // LoadFromFile: they end the end comment.
    const std::uint64_t leftInFile = fTailLoading;

    // The comment sizes are signed 32-bit values, so every offset must fit in one.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw EPEException("The image is too large (" + std::to_string(size) + " bytes)");
    }
    const TByteReader image(data, size, "image");

    const std::uint64_t lfanew = ParseDOSHeader(image);
    const std::uint64_t tableStart = ParseNTHeaders(image, lfanew);
    const std::vector<IMAGE_SECTION_HEADER> headers = ReadSectionTable(image, tableStart);
    AddParsedSections(image, headers, size + leftInFile);
    const std::uint64_t tableEnd = tableStart + kSectionHeaderSize * headers.size();
    ParseCommentBlock(image, headers, tableEnd);

    // End comment: everything after the last byte of section data any section
    // has (or after the headers and the comment block when none has any).
    const std::uint64_t endOfData = EndOfSectionData(headers, tableEnd, fCommentSize);

    // The symbol and string tables usually lie in the end comment, whose
    // pages a load from a stream keeps.
    DecodeStringTable(image, endOfData);
    DecodeSymbolTable(image);
    ParseEndComment(image, data, size, endOfData, leftInFile);
}

void TPEModule::ClearParsedImage() {
    // Start from a clean object, whatever an earlier parse left behind.
    fSectionList.clear();
    fDOSStub.Clear();
    fCommentBlock.clear();
    fCommentSize = 0;
    fCommentTaken = 0;
    fEndComment.clear();
    fEndCommentSize = 0;
    fOptionalHeader.clear();
    fDOSHeader = {};
    fCOFFHeader = {};
    ClearSymbolTable();
    fSymbolBytes.reset();
    fSymbolRecordsSize = 0;
    fStringTableLength = 0;
    fStringCount = 0;
    fStringStarts.clear();
    DropSourceTail();
}

std::uint64_t TPEModule::ParseDOSHeader(const TByteReader& image) {
    // DOS header and stub.
    if (image.Size() < 2 || image.U16(0, "The DOS signature") != IMAGE_DOS_SIGNATURE) {
        throw EPEException("Invalid DOS signature");
    }
    fDOSHeader = image.Read<IMAGE_DOS_HEADER>(0, "The DOS header");
    const std::uint64_t lfanew = static_cast<std::uint32_t>(fDOSHeader._lfanew);
    image.Require(lfanew, kPESignatureSize, "The PE signature");
    if (lfanew > kDOSHeaderSize) {
        fDOSStub.Assign(image.Copy(kDOSHeaderSize, lfanew - kDOSHeaderSize, "The DOS stub"));
    }
    return lfanew;
}

std::uint64_t TPEModule::ParseNTHeaders(const TByteReader& image, std::uint64_t lfanew) {
    // PE signature, COFF header, optional header.
    if (image.U32(lfanew, "The PE signature") != IMAGE_NT_SIGNATURE) throw EPEException("Invalid COFF signature");
    fCOFFHeader = image.Read<IMAGE_FILE_HEADER>(lfanew + kPESignatureSize, "The COFF file header");
    const std::uint64_t optionalHeader = OptionalHeaderOffset(lfanew);
    const TOptionalHeaderFormat* format = OptionalHeaderFormatOf(image.U16(optionalHeader, "The optional header"));
    if (format == nullptr || (format->plus && !fOpensPE32Plus)) throw EPEException("Invalid Windows Image");
    const std::uint16_t optionalSize = fCOFFHeader.SizeOfOptionalHeader;
    if (optionalSize < format->dataDirectories) {
        throw EPEException("The optional header is too short (" + std::to_string(optionalSize) + " bytes, at least " +
                           std::to_string(format->dataDirectories) + " needed)");
    }
    fOptionalHeader = image.Copy(optionalHeader, optionalSize, "The optional header");
    const std::uint32_t directories = GetU32(fOptionalHeader.data() + format->numberOfRvaAndSizes);
    if (DataDirectoryOffset(*format, directories) > optionalSize) {
        throw EPEException("The optional header is too short for its " + std::to_string(directories) +
                           " data directory entries (" + std::to_string(optionalSize) + " bytes)");
    }
    return optionalHeader + optionalSize;
}

std::vector<IMAGE_SECTION_HEADER> TPEModule::ReadSectionTable(const TByteReader& image, std::uint64_t tableStart) {
    const std::uint16_t sectionCount = fCOFFHeader.NumberOfSections;
    const std::uint8_t* table = image.Bytes(tableStart, kSectionHeaderSize * sectionCount, "The section table");
    std::vector<IMAGE_SECTION_HEADER> headers(sectionCount);
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        std::memcpy(&headers[i], table + kSectionHeaderSize * i, kSectionHeaderSize);
    }
    return headers;
}

void TPEModule::AddParsedSections(const TByteReader& image, const std::vector<IMAGE_SECTION_HEADER>& headers,
                                  std::uint64_t imageSize) {
    fSectionList.reserve(headers.size());
    // Each section keeps a copy of its file data and relocation records.
    // Sections whose data lie apart copy no more than the file holds; many
    // headers that share one run of the file would copy it once each.
    std::uint64_t copied = 0;
    for (const IMAGE_SECTION_HEADER& h : headers) {
        const TImageSection* section = AddSection(std::make_unique<TImageSection>(this, h, image));
        copied += section->RawData().ByteSize() + kRelocationRecordSize * std::uint64_t{h.NumberOfRelocations};
        if (copied > imageSize) {
            throw EPEException("The sections' data and relocation records add up to more bytes than the image "
                               "holds (" + std::to_string(imageSize) +
                               " bytes): sections share their file data");
        }
    }
}

void TPEModule::ParseCommentBlock(const TByteReader& image, const std::vector<IMAGE_SECTION_HEADER>& headers,
                                  std::uint64_t tableEnd) {
    // Comment block: from the end of the section table to the first section
    // data. A section without file data (no offset, or no size) does not end
    // it: the bytes up to the next real data stay with the block.
    std::uint64_t firstData = 0;
    for (const IMAGE_SECTION_HEADER& h : headers) {
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0 && (firstData == 0 || h.PointerToRawData < firstData)) {
            firstData = h.PointerToRawData;
        }
    }
    if (firstData > tableEnd) {
        fCommentBlock = image.Copy(tableEnd, firstData - tableEnd, "The comment block after the section table");
    }
    fCommentSize =
        static_cast<std::int32_t>(static_cast<std::int64_t>(firstData) - static_cast<std::int64_t>(tableEnd));
}

void TPEModule::ParseEndComment(const TByteReader& image, const std::uint8_t* data, std::size_t size,
                                std::uint64_t endOfData, std::uint64_t leftInFile) {
    if (endOfData < size) {
        const std::uint8_t* endComment = image.Bytes(endOfData, size - endOfData, "The end comment");
        if (fLoadedImage != nullptr && fLoadedImage->Data() == data && fLoadedImage->Size() == size) {
            // Loaded from a stream: the end comment (often most of a large
            // image) stays where it was read, and the pages before it, which
            // the parse has copied what it needs from, are given back.
            fLoadedImage->ReleaseBefore(static_cast<std::size_t>(endOfData));
            fEndComment = TKeptBytes(fLoadedImage, endComment, static_cast<std::size_t>(size - endOfData));
        } else {
            fEndComment = TKeptBytes::Copy(endComment, static_cast<std::size_t>(size - endOfData));
        }
    }
    fEndCommentSize = static_cast<std::int32_t>(std::max<std::int64_t>(
        static_cast<std::int64_t>(size + leftInFile) - static_cast<std::int64_t>(endOfData),
        std::numeric_limits<std::int32_t>::min()));
}

}  // namespace sw
