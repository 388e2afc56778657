// What the system's stat records tell about files: a file's stamp
// (files.h), and whether a path names an open file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/files.h"
#include "platform/unicode.h"

namespace sw {

inline TFileStamp StampOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Whether path names the file that handle has open (the same device and
// inode); a link at path is not followed.
inline bool DescriptorIsAt(int handle, const std::u16string& path) {
    struct stat open {};
    struct stat named {};
    return handle >= 0 && ::fstat(handle, &open) == 0 && ::lstat(NativeFromUtf16(path).c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace sw
