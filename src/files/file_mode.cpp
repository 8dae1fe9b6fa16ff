// SPDX-License-Identifier: MIT
#include "files/file_mode.h"

#include "files/system_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace vardelin::files {

mode_t processUmask()
{
#ifdef __linux__
    // Read, never set: umask() can only be asked by setting it, and another
    // thread (a worker making a file) might create one in between, with the
    // wrong mode. Linux 4.7 and later show it here.
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask) & 0777;
    }
#endif
    // Elsewhere it is set and put back once, the first time it is asked for
    // (the program itself never changes it), and kept.
    static const mode_t atStart = [] {
        const mode_t mask = ::umask(077);
        ::umask(mask);
        return mask & 0777;
    }();
    return atStart;
}

mode_t defaultFileMode()
{
    return 0666 & ~processUmask();
}

bool keepsModes(int fd)
{
    switch (sys::fileSystemType(fd)) {
    case -1:
    case sys::fs::kFat:
    case sys::fs::kExfat:
    case sys::fs::kNtfs:
    case sys::fs::kNtfs3:
    case sys::fs::kFuse:
        return false;
    default:
        return true;
    }
}

bool meansNoModes(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

} // namespace vardelin::files
