// SPDX-License-Identifier: MIT
#include "archive/stable_inodes.h"

#include "files/system_calls.h"

namespace vardelin::archive {

bool hasStableInodes(int fd)
{
    namespace fs = files::sys::fs;
    switch (files::sys::fileSystemType(fd)) {
    case -1: // unknown: never compared, never a false "changed"
    case fs::kFat:
    case fs::kExfat:
    case fs::kFuse:
        return false;
    default:
        return true;
    }
}

} // namespace vardelin::archive
