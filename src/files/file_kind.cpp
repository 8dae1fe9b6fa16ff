// SPDX-License-Identifier: MIT
#include "files/file_kind.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vardelin::files {

#ifdef Q_OS_UNIX

// lstat comes first so a link is seen as a link; only then does stat follow it. Any lstat failure,
// including one for lack of permission, reads as Missing.
FileKind kindOfPath(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat link {};
    if (native.isEmpty() || ::lstat(native.constData(), &link) != 0)
        return FileKind::Missing;
    if (S_ISREG(link.st_mode))
        return FileKind::Regular;
    if (!S_ISLNK(link.st_mode))
        return FileKind::Other;
    struct stat target {};
    // A link whose target cannot be reached by stat counts as dangling, whatever the reason.
    if (::stat(native.constData(), &target) != 0)
        return FileKind::DanglingLink;
    return S_ISREG(target.st_mode) ? FileKind::LinkToRegular : FileKind::Other;
}

OpenResult openRegularFileForReading(const QString &path, QFile &file)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat before {};
    // Only EACCES from stat is reported as Unreadable; any other failure reads as Missing.
    if (native.isEmpty() || ::stat(native.constData(), &before) != 0)
        return errno == EACCES ? OpenResult::Unreadable : OpenResult::Missing;
    if (!S_ISREG(before.st_mode))
        return OpenResult::NotRegular;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? OpenResult::Missing : OpenResult::Unreadable;
    struct stat opened {};
    // The descriptor itself is checked, so what was actually opened must be regular, not just what
    // the name showed before.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return OpenResult::NotRegular;
    }
    // Regular files ignore O_NONBLOCK for reading, but clear it all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success QFile owns the descriptor and closes it; on failure it is closed here.
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return OpenResult::Unreadable;
    }
    return OpenResult::Opened;
}

bool isOthersLink(const QString &path)
{
    struct stat st {};
    // False also when lstat fails, so a missing path is not reported as another user's link.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid();
}

#else // portable fallback: Qt's view, which cannot tell a FIFO apart everywhere

FileKind kindOfPath(const QString &path)
{
    const QFileInfo info(path);
    // The link test comes first because exists() and isFile() follow the link.
    if (info.isSymLink())
        return !info.exists() ? FileKind::DanglingLink : info.isFile() ? FileKind::LinkToRegular : FileKind::Other;
    if (!info.exists())
        return FileKind::Missing;
    return info.isFile() ? FileKind::Regular : FileKind::Other;
}

OpenResult openRegularFileForReading(const QString &path, QFile &file)
{
    const QFileInfo info(path);
    if (!info.exists())
        return OpenResult::Missing;
    if (!info.isFile())
        return OpenResult::NotRegular;
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ? OpenResult::Opened : OpenResult::Unreadable;
}

// There is no owner check on this platform, so no link is ever reported as another user's.
bool isOthersLink(const QString &) { return false; }

#endif

} // namespace vardelin::files
