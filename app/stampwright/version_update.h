// The one job of the program: rewrite the version information of a PE image
// in place from the ten strings of the command line.
#pragma once

#include <string>
#include <vector>

#include "app/stampwright/pe_version_info.h"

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

// The update itself: load, find every version item ("No VersionInfo found in
// %s" when there is none); in each, set the fixed file version from
// Info.FileVersion (the item's own kept when that is empty) and the ten keys
// in every string table; save once.
void ApplyVersionInfo(TPEResourceModule& Module, const std::u16string& FileName, const TPEVersionInfo& Info);

// The module's first item that is a TVersionInfoResourceDetails (or derives
// from it), or null.
TVersionInfoResourceDetails* FindVersionInfoDetails(const TResourceModule& Module);

// Every item of the module that is a TVersionInfoResourceDetails, in the
// module's order.
std::vector<TVersionInfoResourceDetails*> FindAllVersionInfoDetails(const TResourceModule& Module);

}  // namespace sw
