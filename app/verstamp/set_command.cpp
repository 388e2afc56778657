#include <exception>

#include "app/verstamp/apply_edits.h"
#include "app/verstamp/commands.h"
#include "app/verstamp/image_open.h"
#include "app/verstamp/version_resources.h"
#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw {
namespace {

// Refuses a file whose signatures the policy does not let stamping
// invalidate, and warns of each one kept. A kept Authenticode signature
// does not help an image that loads only with a valid one; a strong-name
// signature lies in the image itself and cannot be stripped, only renewed.
void CheckSignatures(TOpenedImage& Image, const TSetRequest& Request, const std::string& File, std::ostream& Err) {
    const bool certificateKept = Image.Certificate && !Image.CertificateRemoved;
    if (certificateKept && Image.Module->ForcesIntegrity())
        throw Exception(
            "the file is signed and marked to load only with a valid signature (force integrity): stamped with the "
            "signature kept, it would no longer load (--signature=strip removes the signature; sign the file again "
            "after stamping)");
    const bool strongName = Image.Module->IsStrongNameSigned();
    if (strongName && Request.Signature == TSignaturePolicy::Strip)
        throw Exception(
            "the assembly is strong-name signed, and a strong-name signature cannot be stripped "
            "(--signature=keep stamps it and keeps the invalid one; renew it with sn -R after stamping)");
    if (strongName && Request.Signature == TSignaturePolicy::Refuse)
        throw Exception(
            "the assembly is strong-name signed and stamping it would invalidate the strong-name signature, which "
            "must be renewed with sn -R after stamping (--signature=keep stamps it and keeps the invalid one)");
    if (certificateKept && Request.Signature == TSignaturePolicy::Refuse)
        throw Exception(
            "the file is signed and stamping it would invalidate the signature (--signature=strip removes the "
            "signature, --signature=keep keeps the invalid one)");
    if (Request.Quiet) return;
    if (certificateKept)
        ReportFile(Err, File, "warning: the signature kept in the file is no longer valid; sign the file again");
    if (strongName)
        ReportFile(Err, File, "warning: the strong-name signature kept in the assembly is no longer valid; renew it "
                              "with sn -R");
}

// Refuses a target that may not be written: a read-only file (no write
// permission for its owner; Windows' read-only attribute), as Windows
// refuses it, whoever runs the program.
void RefuseReadOnly(const std::u16string& Target, const std::string& Name) {
    if (!FileExists(Target)) return;
    const std::optional<unsigned> mode = FilePermissions(Target);
    if (mode && (*mode & 0200u) == 0)
        throw Exception(FormatMessage("\"%s\" is read-only; make it writable (chmod u+w) to stamp it", {Name}));
}

int StampFile(const std::string& File, const TSetRequest& Request, std::ostream& Out, std::ostream& Err) {
    TOpenedImage image = OpenImage(File, Request.Signature == TSignaturePolicy::Strip);
    const TAppliedEdits applied = ApplyEdits(*image.Module, Request);
    std::vector<std::string> changes = applied.Changes;
    if (image.CertificateRemoved)
        changes.insert(changes.begin(),
                       "certificate table removed (" + std::to_string(image.Certificate->Size) + " bytes)");
    if (Request.Check) {
        if (changes.empty()) return kExitDone;
        if (!Request.Quiet) {
            // What would change, as --dry-run prints it, then the count.
            for (const std::string& change : changes) Out << DisplayText(File + ": " + change) << '\n';
            ReportFile(Err, File, "would change (" + std::to_string(changes.size()) + " difference" +
                                      (changes.size() == 1 ? "" : "s") + ")");
        }
        return kExitDiffers;
    }
    if (Request.DryRun) {
        for (const std::string& change : changes) Out << DisplayText(File + ": " + change) << '\n';
        if (changes.empty() && !Request.Quiet) Out << DisplayText(File) << ": no change\n";
        return kExitDone;
    }
    const std::u16string target = Utf16FromNative(Request.Output.value_or(File));
    RefuseReadOnly(target, Request.Output.value_or(File));
    const bool newOutput = Request.Output && !FileExists(target);
    if (changes.empty()) {
        // The result file when nothing changes: the input's bytes as they
        // are (a signature in them stays valid).
        if (Request.Output) CopyWholeFile(File, *Request.Output);
    } else {
        CheckSignatures(image, Request, File, Err);
        image.Module->SetKeepBackup(!Request.NoBackup && !Request.Output);
        image.Module->SaveToFile(target);
    }
    // A new output file gets the input's permissions (a program stays
    // executable), as the target of a stamp in place keeps its own.
    if (newOutput)
        if (const auto mode = FilePermissions(Utf16FromNative(File))) SetFilePermissions(target, *mode);
    if (changes.empty()) return kExitDone;
    if (applied.AddedLanguage && !Request.Quiet)
        ReportFile(Err, File, "added a version resource, language " + LanguageText(*applied.AddedLanguage));
    return kExitDone;
}

}  // namespace

int RunSet(const TSetRequest& Request, std::ostream& Out, std::ostream& Err) {
    int exit = kExitDone;
    for (const std::string& file : Request.Files) {
        try {
            exit = WorseExit(exit, StampFile(file, Request, Out, Err));
        } catch (const std::exception& e) {
            ReportFile(Err, file, e.what());
            exit = WorseExit(exit, kExitRefused);
        }
    }
    return exit;
}

}  // namespace sw
