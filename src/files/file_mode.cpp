// SPDX-License-Identifier: MIT
#include "files/file_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace vardelin::files {

mode_t defaultFileMode()
{
#ifdef __linux__
    // Read without changing it: umask() alone cannot tell without setting,
    // and another thread might create a file in between.
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return 0666 & ~mode_t(mask);
    }
#endif
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return 0666 & ~mask;
}

bool meansNoModes(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

} // namespace vardelin::files
