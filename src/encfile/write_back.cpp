// SPDX-License-Identifier: MIT
#include "encfile/write_back.h"

#include <QFile>
#include <QFileDevice>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vardelin::encfile {

namespace {
constexpr qint64 kStep = 16 << 20; // start write-back every 16 MiB
constexpr qint64 kLag = 64 << 20; // and wait for what lies more than 64 MiB behind (measured best of 4 to 64 MiB steps)
} // namespace

WriteBack::WriteBack(QFileDevice &file) : fd_(file.handle()) {}

void WriteBack::advance(qint64 end)
{
#ifdef Q_OS_LINUX
    if (fd_ < 0 || failed_ || end - started_ < kStep)
        return;
    if (::sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE) != 0) {
        failed_ = true;
        return;
    }
    started_ = end;
    if (started_ - settled_ > kLag) {
        const qint64 upto = started_ - kLag;
        if (::sync_file_range(fd_, settled_, upto - settled_,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
            != 0) {
            failed_ = true; // the pages may be lost: never drop them, never commit
            return;
        }
        // What is on disk need not stay in memory: measured faster here,
        // decrypting most, as the page cache does not fill with our output.
        ::posix_fadvise(fd_, settled_, upto - settled_, POSIX_FADV_DONTNEED);
        settled_ = upto;
    }
#else
    Q_UNUSED(end); // elsewhere the final flush does it all
#endif
}

bool syncFolder(const QString &folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#else
    Q_UNUSED(folder); // the rename is durable once the file system commits it
    return true;
#endif
}

} // namespace vardelin::encfile
