// stampwright FILE LIST: rewrites the version information of a PE32 image.
// A Windows program without window or console: it reads the process's own
// command line and shows its boxes as message boxes.
#include "app/stampwright/program_entry.h"
#include "app/stampwright/version_update.h"
#include "app/stampwright/windows/windows_message_box.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::u16string line = sw::win32::FromWide(::GetCommandLineW());
    return sw::RunEntry(line, sw::ShowWindowsMessageBox, sw::ProgramModuleName(nullptr), sw::RunFromCommandLine);
}
