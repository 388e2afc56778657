// The one job of the program: rewrite the version information of a PE image
// in place from the ten strings of the command line.
#pragma once

#include <string>

#include "app/pe_version_info.h"

namespace sw {

class TResourceModule;
class TPEResourceModule;
class TVersionInfoResourceDetails;

// Builds the record from the list (argument 2) and updates FileName
// (argument 1) with it. A value that was not valid UTF-8 fails before the
// file is read.
void RunFromCommandLine(const std::u16string& FileName, const std::u16string& VersionList);

// Loads FileName into a fresh module, applies Info and saves; the module is
// freed whether or not the update succeeds.
void UpdateFile(const std::u16string& FileName, const TPEVersionInfo& Info);

// The update itself: load, find the first version item ("No VersionInfo found
// in %s" when there is none), set the fixed file version from
// Info.FileVersion (kept when that is empty), set the ten keys, save.
void ApplyVersionInfo(TPEResourceModule& Module, const std::u16string& FileName, const TPEVersionInfo& Info);

// The module's first item that is a TVersionInfoResourceDetails (or derives
// from it), or null.
TVersionInfoResourceDetails* FindVersionInfoDetails(const TResourceModule& Module);

}  // namespace sw
