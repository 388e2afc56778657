// Loading an image from a file with a large run of bytes at its end left in
// the file, and copying those bytes from there when the image is saved.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "pe/model/pe_base.h"
#include "pe/model/pe_format.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/scope_guard.h"
#include "platform/unicode.h"

namespace sw {

namespace {

// A run of bytes at the end shorter than this is read with the rest.
constexpr std::uint64_t kLeastLeftInFile = std::uint64_t{1} << 20;
// The piece in which the bytes left in the file are read when saved.
constexpr std::size_t kTailPiece = std::size_t{1} << 20;
// The first bytes of the file, read to find what the parse will look at.
constexpr std::uint64_t kHeadProbe = 64 * 1024;

// How many bytes from the start of the file the parse reads: the headers,
// the section table, every section's file data and relocation records, and
// the COFF symbol and string tables. The file's size when that is not
// plainly less (headers beyond the first bytes, structures that run past
// the end): the whole file is then read, and the parse judges it.
std::uint64_t BytesTheParseReads(TFileStream& file, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(size, kHeadProbe)));
    file.SetPosition(0);
    file.ReadBuffer(bytes.data(), bytes.size());
    const TByteReader head(bytes);
    if (!head.Contains(offsetof(IMAGE_DOS_HEADER, _lfanew), 4)) return size;
    const std::uint64_t coff = std::uint64_t{head.U32(offsetof(IMAGE_DOS_HEADER, _lfanew), "DOS header")} +
                               kPESignatureSize;
    if (!head.Contains(coff, sizeof(IMAGE_FILE_HEADER))) return size;
    const auto fileHeader = head.Read<IMAGE_FILE_HEADER>(coff, "COFF header");
    const std::uint64_t tableAt = coff + sizeof(IMAGE_FILE_HEADER) + fileHeader.SizeOfOptionalHeader;
    const std::uint64_t sections = fileHeader.NumberOfSections;
    if (!head.Contains(tableAt, kSectionHeaderSize * sections)) return size;
    std::uint64_t end = tableAt + kSectionHeaderSize * sections;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const auto h = head.Read<IMAGE_SECTION_HEADER>(tableAt + kSectionHeaderSize * i, "section table");
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0)
            end = std::max(end, std::uint64_t{h.PointerToRawData} + h.SizeOfRawData);
        if (h.NumberOfRelocations != 0)
            end = std::max(end, std::uint64_t{h.PointerToRelocations} + kRelocationRecordSize * h.NumberOfRelocations);
    }
    // The symbol and string tables, when the file holds the records and the
    // string table's length field (otherwise the parse takes them for none).
    const std::uint64_t symbols = fileHeader.PointerToSymbolTable;
    const std::uint64_t strings = symbols + kSymbolRecordSize * fileHeader.NumberOfSymbols;
    if (symbols != 0 && strings + 4 <= size) {
        std::uint8_t length[4];
        file.SetPosition(strings);
        file.ReadBuffer(length, sizeof length);
        end = std::max(end, strings + std::max<std::uint64_t>(GetU32(length), 4));
    }
    return std::min(end, size);
}

[[noreturn]] void RefuseChanged(const std::u16string& path) {
    throw EReadError(FormatMessage("Cannot save: the file \"%s\" was changed by another program since it was read",
                                   {ToUtf8(path)}));
}

}  // namespace

void TPEBase::LoadFromFile(const std::u16string& name) {
    auto file = std::make_unique<TFileStream>(name, FileMode::OpenRead);
    const TFileStamp stamp = file->Stamp();
    const std::uint64_t size = file->Size();
    // A file too short to leave a run in it is read whole, without a look at
    // its headers first.
    const std::uint64_t head =
        size < kLeastLeftInFile || size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
            ? size
            : BytesTheParseReads(*file, size);
    if (size - head < kLeastLeftInFile) {
        LoadFromStream(*file);
        fSourceTail = TSourceTail{name, stamp, size, 0};
        return;
    }
    const auto buffer = std::make_shared<TPageBuffer>(static_cast<std::size_t>(head));
    file->SetPosition(0);
    file->ReadBuffer(buffer->Data(), buffer->Size());
    fLoadedImage = buffer;
    fTailLoading = size - head;
    const TScopeGuard release([this] {
        fLoadedImage.reset();
        fTailLoading = 0;
    });
    ParseImage(buffer->Data(), buffer->Size());
    fSourceTail = TSourceTail{name, stamp, head, size - head};
    fSourceFile = std::move(file);
}

void TPEBase::TakeSourceFile(const std::u16string& name, const TFileStamp& stamp) {
    DropSourceTail();
    fSourceTail = TSourceTail{name, stamp, 0, 0};
}

void TPEBase::ReadSourceTail(const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
    if (!fSourceTail || fSourceTail->length == 0) return;
    const TSourceTail& tail = *fSourceTail;
    if (fSourceFile == nullptr) {
        try {
            fSourceFile = std::make_unique<TFileStream>(tail.path, FileMode::OpenRead);
        } catch (const EFOpenError&) {
            RefuseChanged(tail.path);
        }
    }
    if (!(fSourceFile->Stamp() == tail.stamp)) RefuseChanged(tail.path);
    const TPageBuffer piece(static_cast<std::size_t>(std::min<std::uint64_t>(kTailPiece, tail.length)));
    fSourceFile->SetPosition(tail.offset);
    for (std::uint64_t left = tail.length; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.Size(), left));
        try {
            fSourceFile->ReadBuffer(piece.Data(), n);
        } catch (const EReadError&) {
            RefuseChanged(tail.path);
        }
        sink(piece.Data(), n);
        left -= n;
    }
}

void TPEBase::BeforeReplace() {
    if (!fSourceTail) return;
    const std::optional<TFileStamp> now = FileStampOf(fSourceTail->path);
    if (!now || !(*now == fSourceTail->stamp)) RefuseChanged(fSourceTail->path);
    // Let go of the file before it may be replaced (a system may refuse to
    // replace a file that is open); a later read opens it again.
    fSourceFile.reset();
}

void TPEBase::SaveToFile(const std::u16string& FileName) {
    TResourceModule::SaveToFile(FileName);
    if (!fSourceTail) return;
    const std::optional<std::u16string> target = ResolveSymbolicLinks(FileName);
    const std::optional<std::u16string> source = ResolveSymbolicLinks(fSourceTail->path);
    if (!target || !source || *target != *source) return;
    // The source was replaced by what was just written, which holds the
    // tail's bytes where the save put them.
    const std::optional<TFileStamp> now = FileStampOf(fSourceTail->path);
    if (!now) {
        DropSourceTail();
        return;
    }
    fSourceTail->stamp = *now;
    if (fSourceTail->length != 0) fSourceTail->offset = fTailWrittenAt;
}

void TPEBase::DropSourceTail() {
    fSourceTail.reset();
    fSourceFile.reset();
}

}  // namespace sw
