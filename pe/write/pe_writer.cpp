// Writing an image: the layout runs first, then the pieces go to the stream
// in file order, and the PE checksum of the bytes written is put into the
// optional header.
#include <algorithm>
#include <cstddef>

#include "pe/check/image_check.h"
#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/pe_checksum.h"

namespace sw {

namespace {

// Writes the image's pieces to the stream and sums them for the checksum on
// the way, so the image is not read back. The zero bytes that fill gaps come
// from one block, made when first needed with 64 KB more than that need and
// remade larger when a larger fill comes; a fill larger than the biggest
// block allowed is written in pieces, so a long gap costs no memory of its
// own size.
class TImageWriter {
public:
    TImageWriter(TStream& s, std::uint64_t checkSumField) : fStream(s), fSum(checkSumField) {}

    void Write(const void* data, std::size_t count) {
        if (count == 0) return;
        fStream.WriteBuffer(data, count);
        fSum.Update(static_cast<const std::uint8_t*>(data), count);
    }
    void Zeros(std::uint64_t count) {
        while (count > 0) {
            if (fZeros.size() < count && fZeros.size() < kLargest)
                fZeros.assign(static_cast<std::size_t>(std::min<std::uint64_t>(count, kLargest - kSpare) + kSpare), 0);
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, fZeros.size()));
            Write(fZeros.data(), piece);
            count -= piece;
        }
    }
    // Bytes written so far: the offset in the image of the next byte.
    std::uint64_t Offset() const { return fSum.Length(); }
    std::uint32_t CheckSum() const { return fSum.Value(); }
    void ReleaseZeros() { std::vector<std::uint8_t>().swap(fZeros); }

private:
    static constexpr std::size_t kSpare = 65536;
    static constexpr std::size_t kLargest = 1024 * 1024 + kSpare;
    TStream& fStream;
    TPEChecksum fSum;
    std::vector<std::uint8_t> fZeros;
};

// Writes the DOS header and stub, the PE signature, the COFF header and the
// optional header.
void WriteHeaders(TImageWriter& out, const IMAGE_DOS_HEADER& dosHeader, const TMemoryStream& dosStub,
                  const IMAGE_FILE_HEADER& coffHeader, const std::vector<std::uint8_t>& optionalHeader) {
    out.Write(&dosHeader, sizeof dosHeader);
    out.Write(dosStub.Memory(), dosStub.ByteSize());
    std::uint8_t signature[4];
    PutU32(signature, IMAGE_NT_SIGNATURE);
    out.Write(signature, sizeof signature);
    out.Write(&coffHeader, sizeof coffHeader);
    out.Write(optionalHeader.data(), optionalHeader.size());
}

// Writes the section table: the headers of the sections that take room, then
// zero bytes for the room of the others.
void WriteSectionTable(TImageWriter& out, const std::vector<std::unique_ptr<TImageSection>>& sections) {
    // The headers of the sections that take room; the room of the others
    // stays, as zero bytes, so that what follows keeps its offset.
    std::uint64_t unwritten = 0;
    for (const auto& section : sections) {
        if (section->SectionHeader().VirtualSize != 0)
            out.Write(&section->SectionHeader(), kSectionHeaderSize);
        else
            ++unwritten;
    }
    out.Zeros(unwritten * kSectionHeaderSize);
}

// Writes each section's data at its file offset, with its kept slack and the
// zero bytes up to its SizeOfRawData.
void WriteSectionData(TImageWriter& out, const std::vector<std::unique_ptr<TImageSection>>& sections) {
    for (const auto& section : sections) {
        const IMAGE_SECTION_HEADER& h = section->SectionHeader();
        const std::size_t rawSize = section->RawData().ByteSize();
        if (h.VirtualSize == 0 || rawSize == 0) continue;
        if (h.PointerToRawData < out.Offset())
            throw EPEException(
                FormatMessage("Cannot write the image: the data of section \"%s\" would overlap what precedes it",
                              {section->SectionName()}));
        out.Zeros(h.PointerToRawData - out.Offset());
        out.Write(section->RawData().Memory(), rawSize);
        // The slack as read, when the section's bytes are as read, it fits,
        // and the section does not reach over it in memory (where a loader
        // would map it in place of zeros).
        std::size_t slack = section->KeptSlack();
        if (rawSize + slack > h.SizeOfRawData || h.VirtualSize > rawSize) slack = 0;
        out.Write(section->Slack().data(), slack);
        if (h.SizeOfRawData > rawSize + slack) out.Zeros(h.SizeOfRawData - rawSize - slack);
    }
}

// Puts checkSum into the 4 bytes of s at checkSumAt and leaves s at its end.
void StoreCheckSum(TStream& s, std::uint64_t checkSumAt, std::uint32_t checkSum) {
    std::uint8_t bytes[4];
    PutU32(bytes, checkSum);
    s.SetPosition(checkSumAt);
    s.WriteBuffer(bytes, sizeof bytes);
    s.Seek(0, SeekOrigin::End);
}

}  // namespace

void TPEModule::SaveToStream(TStream& s) {
    // The image as it is before the layout, for the check of the written bytes.
    TSaveSnapshot before(*this);
    RebuildImage();

    // Offsets in the image are counted from where the image starts. The
    // checksum field lies in the optional header, after the DOS header and
    // stub, the signature and the COFF header.
    const std::uint64_t start = s.Position();
    const std::uint64_t checkSumField = OptionalHeaderOffset(kDOSHeaderSize + fDOSStub.ByteSize()) + kCheckSumOffset;
    TImageWriter out(s, checkSumField);

    WriteHeaders(out, fDOSHeader, fDOSStub, fCOFFHeader, fOptionalHeader);
    WriteSectionTable(out, fSectionList);
    if (fCommentSize > 0) out.Write(fCommentBlock.data(), static_cast<std::size_t>(fCommentSize));
    WriteSectionData(out, fSectionList);
    out.ReleaseZeros();
    if (fEndCommentSize > 0) out.Write(fEndComment.data(), fEndComment.size());
    // The bytes the load left in the file are copied from there, summed for
    // the checksum and noted for the check on the way.
    fTailWrittenAt = out.Offset();
    ReadSourceTail([&](const std::uint8_t* data, std::size_t count) {
        before.sourceTail.Append(data, count);
        out.Write(data, count);
    });
    StoreCheckSum(s, start + checkSumField, out.CheckSum());

    // Every save reads back what it wrote and checks it against the image as
    // it was; any difference fails the save here, before a file is replaced.
    CheckWrittenImage(before, *this, s, start);
}

}  // namespace sw
