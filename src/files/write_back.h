// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

namespace vardelin::files {

// Has the disk start writing what the command has written while the work
// goes on, and waits on ranges well behind, so dirty memory stays bounded
// and the flush before the success message has little left to do.
class WriteBack {
public:
    explicit WriteBack(int fd) : fd_(fd) {}
    // Bytes [0, end) of the file have been written.
    void advance(qint64 end);
    // True once the disk reported a write error. Waiting on a range consumes
    // the file's error, so the final flush would no longer see it.
    bool failed() const { return failed_; }

private:
    int fd_;
    qint64 started_ = 0; // write-back started up to here
    qint64 settled_ = 0; // on disk up to here
    bool failed_ = false;
};

} // namespace vardelin::files
