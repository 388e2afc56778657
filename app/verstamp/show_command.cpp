/*
 * Runs `show` and holds the exit-code helpers that `set` also uses. Each file is opened with its
 * certificate table kept and its version resources are snapshotted. In text mode each report is
 * printed at once; in JSON mode the reports are collected and printed as one document at the end.
 * A file that fails is reported on Err, and the loop goes on to the next file.
 */
#include "app/verstamp/commands.h"
#include "app/verstamp/image_open.h"
#include "app/verstamp/show_output.h"
#include "platform/unicode.h"

namespace sw {

int WorseExit(int A, int B) {
    // Codes other than 1 and 3 rank lowest, and ties keep A: WorseExit(3, 1) is 1, WorseExit(0, 3)
    // is 3, WorseExit(3, 0) is 3.
    const auto rank = [](int code) { return code == kExitRefused ? 2 : code == kExitDiffers ? 1 : 0; };
    return rank(B) > rank(A) ? B : A;
}

void ReportFile(std::ostream& Err, const std::string& File, const std::string& Reason) {
    // One line, whatever the file name and the file's own texts hold.
    Err << DisplayText("verstamp: " + File + ": " + Reason) << '\n';
}

int RunShow(const std::vector<std::string>& Files, bool Json, std::ostream& Out, std::ostream& Err) {
    int exit = kExitDone;
    std::vector<nlohmann::ordered_json> documents;
    bool first = true;
    for (const std::string& file : Files) {
        try {
            const TOpenedImage image = OpenImage(file, false);
            const TFileReport report{file, image.Certificate.has_value(), SnapshotVersionResources(*image.Module)};
            if (Json) {
                documents.push_back(ShowJson(report));
            } else {
                // A blank line goes between reports, but not before the first one.
                Out << (first ? "" : "\n") << ShowText(report);
                first = false;
            }
        } catch (const std::exception& e) {
            ReportFile(Err, file, e.what());
            exit = WorseExit(exit, kExitRefused);
        }
    }
    // The document is printed even when every file failed, and then it holds an empty "files"
    // list.
    if (Json) Out << ShowJsonDocument(documents);
    return exit;
}

}  // namespace sw
