#include <exception>

#include "app/verstamp/apply_edits.h"
#include "app/verstamp/commands.h"
#include "app/verstamp/image_open.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw {
namespace {

int StampFile(const std::string& File, const TSetRequest& Request, std::ostream& Out, std::ostream& Err) {
    TOpenedImage image = OpenImage(File, Request.Signature == TSignaturePolicy::Strip);
    std::vector<std::string> changes = ApplyEdits(*image.Module, Request);
    if (image.CertificateRemoved)
        changes.insert(changes.begin(),
                       "certificate table removed (" + std::to_string(image.Certificate->Size) + " bytes)");
    if (Request.Check) {
        if (changes.empty()) return kExitDone;
        if (!Request.Quiet)
            ReportFile(Err, File, "would change (" + std::to_string(changes.size()) + " difference" +
                                      (changes.size() == 1 ? "" : "s") + ")");
        return kExitDiffers;
    }
    if (Request.DryRun) {
        for (const std::string& change : changes) Out << File << ": " << change << '\n';
        if (changes.empty() && !Request.Quiet) Out << File << ": no change\n";
        return kExitDone;
    }
    if (changes.empty()) {
        // The result file when nothing changes: the input's bytes as they
        // are (a signature in them stays valid).
        if (Request.Output) CopyWholeFile(File, *Request.Output);
        return kExitDone;
    }
    if (image.Certificate && !image.CertificateRemoved) {
        if (Request.Signature == TSignaturePolicy::Refuse)
            throw Exception(
                "the file is signed and stamping it would invalidate the signature (--signature=strip removes the "
                "signature, --signature=keep keeps the invalid one)");
        if (!Request.Quiet)
            ReportFile(Err, File, "warning: the signature kept in the file is no longer valid; sign the file again");
    }
    image.Module->SetKeepBackup(!Request.NoBackup && !Request.Output);
    image.Module->SaveToFile(Utf16FromNative(Request.Output.value_or(File)));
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
