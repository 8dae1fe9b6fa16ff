// SPDX-License-Identifier: MIT
#include "archive/stable_inodes.h"

#if defined(__linux__)
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <cstring>
#endif

namespace vardelin::archive {

bool hasStableInodes(int fd)
{
#if defined(__linux__)
    constexpr long kMsdos = 0x4d44;
    constexpr long kExfat = 0x2011bab0;
    constexpr long kFuse = 0x65735546;
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return false;
    const long type = long(info.f_type);
    return type != kMsdos && type != kExfat && type != kFuse;
#elif defined(__APPLE__)
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return false;
    return std::strcmp(info.f_fstypename, "msdos") != 0 && std::strcmp(info.f_fstypename, "exfat") != 0;
#else
    (void)fd;
    return false; // unknown: never compared, never a false "changed"
#endif
}

} // namespace vardelin::archive
