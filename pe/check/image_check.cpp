// What a save promises, checked on the bytes it has just written: the entry
// that runs the checks in order (see image_check.h and written_image.h).
#include "pe/check/image_check.h"

#include "pe/check/written_image.h"
#include "platform/exceptions.h"

namespace sw {

namespace check {

void TWrittenImageCheck::Run() {
    try {
        // What the headers alone show.
        ReadHeaders();
        CheckDOSHeader();
        CheckCOFFHeader();
        MatchSections();
        CheckSectionHeaders();
        CheckAppendedSection();
        CheckOptionalHeader();
        CheckDirectories();
        // One pass over the whole written image, then what it showed.
        PlanRuns();
        ReadThrough();
        CheckDOSStub();
        CheckSectionContents();
        CheckBaseRelocations();
        CheckDebugDirectory();
        CheckFileOffsetReferences();
        CheckCommentAndEndComment();
        CheckResources();
        // Where the sections reach: a misplaced section shows here too,
        // but what it broke is named above first.
        CheckSectionExtents();
        CheckChecksum();
    } catch (const EPEException& e) {
        // The bounds-checked reader found a structure outside the bytes.
        Fail("the written image cannot be read back: " + e.Message());
    }
    fStream.Seek(0, SeekOrigin::End);
}

void TWrittenImageCheck::Fail(const std::string& what) {
    throw Exception("Internal check failed: " + what +
                    ". This is a fault of this program, not of the file; the file was not changed");
}

}  // namespace check

void CheckWrittenImage(const TSaveSnapshot& before, TPEModule& module, TStream& s, std::uint64_t start) {
    check::TWrittenImageCheck(before, module, s, start).Run();
}

void CheckWrittenImage(const TSaveSnapshot& before, TPEModule& module, std::span<const std::uint8_t> written) {
    TMemoryStream s(std::vector<std::uint8_t>(written.begin(), written.end()));
    CheckWrittenImage(before, module, s, 0);
}

}  // namespace sw
