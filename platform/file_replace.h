// Replacing a file so that a crash, a kill or a failure at any moment leaves
// either the old file or the new one under its name, never a mix, and the
// previous content beside it under the backup name.
#pragma once

#include <functional>
#include <string>

#include "platform/stream.h"

namespace sw {

// The backup name of a path, in the same directory: the last "." of the file
// name (the last path component) becomes ".~" (app.exe -> app.~exe); when the
// file name holds no dot, ".~" is appended (app -> app.~, my.dir/app ->
// my.dir/app.~).
std::u16string BackupFileName(const std::u16string& FileName);

// Writes a new file under FileName through write and, when keepBackup is set
// and a file is replaced, keeps the previous one beside it under the backup
// name (a second link where the file system allows it, otherwise a durable
// copy). The new content goes to a temporary file beside the target first,
// named ".<file name>.sw<slot>.tmp" (slot 0 to 7, the first one no other
// replace uses) and locked while in use; it replaces the target in one
// step, so the target is always either the old or the new file; on any
// failure (write's own included, which goes on) the target is as it was and
// no temporary file remains. Temporary files that killed replaces of the
// same target left behind are reused or removed, without reading the
// directory.
// The new file keeps the old one's permission bits, and its owner and group
// where the process may set them. When FileName is a symbolic link (or a
// chain of them) the file it leads to is the target, and the link stays as
// it is. Failures to create, back up or replace are EFCreateError naming
// the file. beforeReplace, when given, runs once the new content is complete
// and on the disk, right before the backup is made and the target replaced;
// a failure it raises is handled like write's.
void ReplaceFileSafely(const std::u16string& FileName, const std::function<void(TStream&)>& write,
                       bool keepBackup = true, const std::function<void()>& beforeReplace = {});

}  // namespace sw
