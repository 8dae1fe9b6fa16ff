// SPDX-License-Identifier: MIT
#include "archive/held_folder.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vardelin::archive {

HeldFolder::HeldFolder(QString path, int fd, const struct stat &status)
    : path_(std::move(path)), fd_(fd), status_(status)
{
}

HeldFolder::~HeldFolder()
{
    ::close(fd_);
}

std::shared_ptr<const HeldFolder> HeldFolder::open(const QString &path, Opened &result)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = native.isEmpty() ? -1 : ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // ENOENT maps to Missing and ENOTDIR to NotFolder; any other error maps to Unreadable.
        result = errno == ENOENT ? Opened::Missing : errno == ENOTDIR ? Opened::NotFolder : Opened::Unreadable;
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        result = Opened::Unreadable;
        return nullptr;
    }
    result = Opened::Held;
    // The constructor is private, so open() is the only way to make one. Its descriptor lives
    // until the last shared owner goes.
    return std::shared_ptr<const HeldFolder>(new HeldFolder(path, fd, status));
}

// openat of "." gives a descriptor with its own offset, unlike a dup, so one pass's listing does
// not move another's.
int HeldFolder::reopen() const
{
    // A descriptor of its own: each pass lists from the start and closes it.
    return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// stat follows links at the path. A missing path, or a different device or inode than those held
// at open(), gives false.
bool HeldFolder::stillAt() const
{
    struct stat now {};
    return ::stat(QFile::encodeName(path_).constData(), &now) == 0 && now.st_dev == status_.st_dev
        && now.st_ino == status_.st_ino;
}

} // namespace vardelin::archive
