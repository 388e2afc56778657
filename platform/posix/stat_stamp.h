// A file's stamp (files.h) as the system's stat record gives it.
#pragma once

#include <sys/stat.h>

#include "platform/files.h"

namespace sw {

inline TFileStamp StampOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace sw
