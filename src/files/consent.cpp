// SPDX-License-Identifier: MIT
#include "files/consent.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vardelin::files {

#ifdef Q_OS_UNIX

#ifndef O_PATH // not Linux: a descriptor that can be read serves to hold a file
#define O_PATH O_RDONLY
#endif

struct Consent::Held {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool viaLink = false;
    dev_t linkDevice = 0;
    ino_t linkInode = 0;
    ~Held() { ::close(fd); }
};

namespace {

bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

} // namespace

Consent Consent::toFileAt(const QString &path)
{
    Consent consent;
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return consent;
    struct stat before {}, after {};
    if (::lstat(native.constData(), &before) != 0)
        return consent;
    // O_NONBLOCK: where O_PATH is missing, a FIFO must not block the open.
    const int fd = ::open(native.constData(), O_PATH | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return consent;
    struct stat st {};
    // The name looked at and the name opened must be one: a link swapped
    // in between would make the agreement one to a file nobody was asked about.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lstat(native.constData(), &after) != 0
        || !sameEntry(before, after) || (!S_ISLNK(before.st_mode) && !sameEntry(before, st))) {
        ::close(fd);
        return consent;
    }
    auto held = std::make_shared<Held>();
    held->fd = fd;
    held->device = st.st_dev;
    held->inode = st.st_ino;
    held->viaLink = S_ISLNK(before.st_mode);
    held->linkDevice = before.st_dev;
    held->linkInode = before.st_ino;
    consent.held_ = std::move(held);
    return consent;
}

bool Consent::covers(const struct stat &st) const
{
    return held_ && held_->device == st.st_dev && held_->inode == st.st_ino;
}

bool Consent::coversLink(const struct stat &st) const
{
    return held_ && held_->viaLink && S_ISLNK(st.st_mode) && held_->linkDevice == st.st_dev
        && held_->linkInode == st.st_ino;
}

int Consent::descriptor() const { return held_ ? held_->fd : -1; }

#else // where files are not held by descriptor: nothing is recorded

struct Consent::Held {};

Consent Consent::toFileAt(const QString &) { return {}; }

bool Consent::covers(const struct stat &) const { return false; }

bool Consent::coversLink(const struct stat &) const { return false; }

int Consent::descriptor() const { return -1; }

#endif

} // namespace vardelin::files
