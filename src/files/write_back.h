// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

namespace vardelin::files {

// Has the disk start writing what the command has written while the work
// goes on, and waits on ranges well behind, so dirty memory stays bounded
// and the flush before the success message has little left to do. What is
// settled is also flushed now and then, on a thread of its own, so the
// device's cache drains while the work goes on rather than all at the end.
class WriteBack {
public:
    explicit WriteBack(int fd) : fd_(fd) {}
    ~WriteBack() { waitForFlush(); } // the descriptor must outlive a flush
    WriteBack(const WriteBack &) = delete;
    WriteBack &operator=(const WriteBack &) = delete;

    // Bytes [0, end) of the file have been written.
    void advance(qint64 end);
    // Waits for a flush in progress; then true unless the disk reported an error.
    bool finish();
    // True once the disk reported a write error. Waiting on a range consumes
    // the file's error, so the final flush would no longer see it.
    bool failed() const { return failed_; }

private:
    void flushInBackground();
    void waitForFlush();

    int fd_;
    qint64 started_ = 0; // write-back started up to here
    qint64 settled_ = 0; // on disk up to here
    qint64 flushed_ = 0; // a flush was started once this much was on disk
    std::atomic<bool> failed_ = false;
    std::atomic<bool> flushing_ = false;
    std::thread flusher_;
};

} // namespace vardelin::files
