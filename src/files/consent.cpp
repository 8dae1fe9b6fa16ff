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
    ~Held() { ::close(fd); }
};

Consent Consent::toFileAt(const QString &path)
{
    Consent consent;
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return consent;
    // O_NONBLOCK: where O_PATH is missing, a FIFO must not block the open.
    const int fd = ::open(native.constData(), O_PATH | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return consent;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return consent;
    }
    auto held = std::make_shared<Held>();
    held->fd = fd;
    held->device = st.st_dev;
    held->inode = st.st_ino;
    consent.held_ = std::move(held);
    return consent;
}

bool Consent::covers(const struct stat &st) const
{
    return held_ && held_->device == st.st_dev && held_->inode == st.st_ino;
}

int Consent::descriptor() const { return held_ ? held_->fd : -1; }

#else // where files are not held by descriptor: nothing is recorded

struct Consent::Held {};

Consent Consent::toFileAt(const QString &) { return {}; }

bool Consent::covers(const struct stat &) const { return false; }

int Consent::descriptor() const { return -1; }

#endif

} // namespace vardelin::files
