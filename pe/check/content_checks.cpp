// The checks of what the written image holds: each section's bytes and the
// zero bytes after them, the bytes after the section table and after the
// last section, and the stored checksum.
#include "pe/check/written_image.h"

#include <algorithm>

#include "platform/exceptions.h"

namespace sw::check {

// For each section still in the written image, checks up to three recorded runs: its bytes against
// the model, the zeros that follow its data in memory, and the file slack past VirtualSize against
// the original. A run index below zero means no such run exists for that section.
void TWrittenImageCheck::CheckSectionContents() {
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER* now = Written(i);
        // A section that has no written header has no bytes of its own to check.
        if (now == nullptr) continue;
        if (fContentRun[i] >= 0) {
            const TExpectedRun& run = fRuns[static_cast<std::size_t>(fContentRun[i])];
            // run.difference is the offset, within the run, of the first block whose digest
            // differs, so adding it to the section's RVA places the block; a section with
            // ownContent is judged against the model.
            if (!run.Same() && fBefore.sections[i].ownContent)
                Fail(FormatMessage("the written image differs from the model in section \"%s\" at RVA %s",
                                   {Label(i), HexText(now->VirtualAddress + run.difference)}));
            // Narrows the differing block to the first differing byte against the model's data.
            if (!run.Same()) ReportDifference(i, *now, run.difference);
        }
        // The zero run begins RawSize(i) bytes into the section, so its RVA is VirtualAddress +
        // RawSize + difference: data of 0x600 bytes at RVA 0x3000 with a difference of 0 reports
        // 0x3600.
        if (fZeroRun[i] >= 0 && !fRuns[static_cast<std::size_t>(fZeroRun[i])].Same())
            Fail(FormatMessage(
                "the written image differs from the original in section \"%s\" at RVA %s, after the section's "
                "data, where zero bytes belong",
                {Label(i),
                 HexText(now->VirtualAddress + RawSize(i) + fRuns[static_cast<std::size_t>(fZeroRun[i])].difference)}));
        // The slack is located by file offset, PointerToRawData + RawSize + difference, and only
        // narrowed to one block.
        if (fSlackRun[i] >= 0 && !fRuns[static_cast<std::size_t>(fSlackRun[i])].Same())
            Fail(FormatMessage(
                "the file bytes of section \"%s\" past its VirtualSize differ from the original at file offset %s "
                "(within %s bytes)",
                {Label(i),
                 HexText(now->PointerToRawData + RawSize(i) + fRuns[static_cast<std::size_t>(fSlackRun[i])].difference),
                 Dec(TBlockDigests::kBlockSize)}));
    }
}

// Looks for the first byte in a differing block that differs from the model's data, skipping the
// bytes of skipped fields just as the digests treated them as zero.
void TWrittenImageCheck::ReportDifference(std::size_t i, const IMAGE_SECTION_HEADER& now,
                                          std::uint64_t blockStart) const {
    const TSaveSnapshot::TSection& was = fBefore.sections[i];
    const TMemoryStream& model = fModule.GetImageSection(static_cast<std::int32_t>(i))->RawData();
    const std::string note =
        Moved(i) ? FormatMessage(" (it moved there from RVA %s)", {HexText(was.header.VirtualAddress)}) : "";
    // The end is clipped to the block, the section's raw size as read and the model's size, so a
    // last block shorter than kBlockSize reads only bytes both hold.
    const std::uint64_t end =
        std::min<std::uint64_t>({blockStart + TBlockDigests::kBlockSize, was.rawSize, model.ByteSize()});
    const std::vector<std::uint8_t> bytes =
        ReadAt(now.PointerToRawData + blockStart, end - blockStart, "Section data");
    const std::vector<std::uint64_t>& skipped = SkippedFields(i);
    for (std::uint64_t k = blockStart; k < end; ++k) {
        // A byte at k is skipped when a field starting at f covers it, that is f <= k < f +
        // kFieldSize.
        const bool isSkipped = std::any_of(skipped.begin(), skipped.end(),
                                           [&](std::uint64_t f) { return f <= k && k < f + kFieldSize; });
        if (!isSkipped && bytes[static_cast<std::size_t>(k - blockStart)] != model.Memory()[k])
            Fail(FormatMessage("the written image differs from the original in section \"%s\" at RVA %s%s",
                               {Label(i), HexText(now.VirtualAddress + k), note}));
    }
    // When no single byte outside the skipped fields differs, the block is reported as a whole.
    Fail(FormatMessage(
        "the written image differs from the original in section \"%s\" within the %s bytes at RVA %s%s",
        {Label(i), Dec(TBlockDigests::kBlockSize), HexText(now.VirtualAddress + blockStart), note}));
}

// Checks the bytes after the section table and those after the last section: their content against
// the original, where they lie, and that the file ends right after them.
void TWrittenImageCheck::CheckCommentAndEndComment() {
    if (CommentSize() > 0) {
        if (fCommentRun < 0)
            fFile.Require(fCommentAt, static_cast<std::uint64_t>(CommentSize()), "The bytes after the section table");
        const TExpectedRun& run = fRuns[static_cast<std::size_t>(fCommentRun)];
        if (!run.Same())
            Fail(FormatMessage(
                "the bytes after the section table differ from the original at file offset %s (within %s bytes)",
                {HexText(fCommentAt + run.difference), Dec(TBlockDigests::kBlockSize)}));
    }
    // A negative end comment size counts as none.
    const auto endSize = static_cast<std::uint64_t>(std::max<std::int64_t>(fBefore.endCommentSize, 0));
    // The end comment (an overlay, which a program may find by file offset)
    // stays where it was unless some section's file data moved or grew.
    bool fileLayoutKept = !fAppended;
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER* now = Written(i);
        const IMAGE_SECTION_HEADER& was = fBefore.sections[i].header;
        // Sections without raw data are ignored; any other section at a new file offset or with
        // more raw data than before, or an appended section, lets the end comment move.
        if (now != nullptr && now->SizeOfRawData != 0 &&
            (now->PointerToRawData != was.PointerToRawData || now->SizeOfRawData > was.SizeOfRawData))
            fileLayoutKept = false;
    }
    if (fileLayoutKept && endSize != 0 && fEndCommentAt != fBefore.endCommentOffset)
        Fail(FormatMessage("the bytes after the last section moved from file offset %s to %s, though no section's "
                           "file data moved or grew",
                           {HexText(fBefore.endCommentOffset), HexText(fEndCommentAt)}));
    // The file must end exactly at fEndCommentAt + endSize: sections ending at 0x5000 with 0x200
    // bytes after them need a file of 0x5200 bytes.
    if (fSize != fEndCommentAt + endSize)
        Fail(FormatMessage("the written file holds %s bytes; the sections' data end at %s and %s bytes follow them",
                           {HexText(fSize), HexText(fEndCommentAt), HexText(endSize)}));
    // Those the image held, then those the save copied from the file the
    // image was read from.
    if (fBefore.endComment.Size() + fBefore.sourceTail.Size() != endSize)
        Fail(FormatMessage("%s of the %s bytes after the last section were written",
                           {HexText(fBefore.endComment.Size() + fBefore.sourceTail.Size()), HexText(endSize)}));
    // Either run may be missing (index below zero); run.start places each in the file, since the
    // two follow one another after the last section.
    for (const std::int32_t index : {fEndCommentRun, fSourceTailRun}) {
        if (index < 0) continue;
        const TExpectedRun& run = fRuns[static_cast<std::size_t>(index)];
        if (!run.Same())
            Fail(FormatMessage(
                "the bytes after the last section differ from the original at file offset %s (within %s bytes)",
                {HexText(run.start + run.difference), Dec(TBlockDigests::kBlockSize)}));
    }
}

// The computed value leaves out the field's own bytes, so storing it does not change the result.
void TWrittenImageCheck::CheckChecksum() {
    const std::uint8_t* field = Head(fCheckSumAt, kFieldSize, "The CheckSum field");
    const std::uint32_t stored = GetU32(field);
    const std::uint32_t computed = fChecksum.Value(fCheckSumAt, field);
    if (stored != computed)
        Fail(FormatMessage("the written image stores the checksum %s, but the checksum of its bytes is %s",
                           {HexText(stored), HexText(computed)}));
}

}  // namespace sw::check
