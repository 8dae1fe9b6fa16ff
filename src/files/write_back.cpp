// SPDX-License-Identifier: MIT
#include "files/write_back.h"

#include "files/system_calls.h"

#include <cerrno>

#include <fcntl.h>

namespace vardelin::files {

namespace {
constexpr qint64 kStep = 16 << 20; // start write-back every 16 MiB
constexpr qint64 kLag = 64 << 20; // and wait for what lies more than 64 MiB behind (measured best of 4 to 64 MiB steps)

#ifndef SYNC_FILE_RANGE_WRITE // not Linux: the final flush does it all
constexpr unsigned SYNC_FILE_RANGE_WAIT_BEFORE = 1, SYNC_FILE_RANGE_WRITE = 2, SYNC_FILE_RANGE_WAIT_AFTER = 4;
#endif
} // namespace

void WriteBack::advance(qint64 end)
{
    if (fd_ < 0 || failed_ || end - started_ < kStep)
        return;
    if (sys::syncRange(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE) != 0) {
        if (errno == ENOSYS) { // nothing to keep pace with here
            fd_ = -1;
            return;
        }
        failed_ = true;
        return;
    }
    started_ = end;
    if (started_ - settled_ > kLag) {
        const qint64 upto = started_ - kLag;
        if (sys::syncRange(fd_, settled_, upto - settled_,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
            != 0) {
            failed_ = true; // the pages may be lost: never drop them, never commit
            return;
        }
#ifdef POSIX_FADV_DONTNEED
        // What is on disk need not stay in memory: measured faster here,
        // decrypting most, as the page cache does not fill with our output.
        ::posix_fadvise(fd_, settled_, upto - settled_, POSIX_FADV_DONTNEED);
#endif
        settled_ = upto;
    }
}

} // namespace vardelin::files
