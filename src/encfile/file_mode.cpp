// SPDX-License-Identifier: MIT
#include "encfile/file_mode.h"

#include <QFileDevice>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace vardelin::encfile {

// Returns false if the permissions could not be set, so the caller can refuse to write.
bool restrictToOwner(QFileDevice &file)
{
#ifdef Q_OS_UNIX
    // On Unix, fchmod sets mode 0600 on the open descriptor. A negative handle, meaning the file
    // is not open, fails.
    return file.handle() >= 0 && ::fchmod(file.handle(), S_IRUSR | S_IWUSR) == 0;
#else
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
}

} // namespace vardelin::encfile
