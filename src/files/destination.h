// SPDX-License-Identifier: MIT
#pragma once

#include "files/write_back.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vardelin::files {

// What the new file holds, which decides the mode of a new file.
enum class Contents {
    Ordinary, // the usual default (0666 minus the umask)
    Secret,   // its owner's alone (0600)
};

enum class CheckResult {
    Usable,
    NotRegular, // a dangling link, folder, device, FIFO or socket, or a link to one
};

enum class CommitResult {
    Committed,
    NotRegular, // something other than a regular file is at the name now: left alone
    Appeared,   // a file appeared at a new name and may not be replaced: left alone
    Failed,     // not written, flushed or named: the name is as it was
    Cancelled,  // asked to stop before the point of no return
};

// The one place that writes a destination. Its folder is resolved once, at
// check(), and every later call is relative to it, so a link swapped in
// afterwards is never followed. The content goes to a private temporary
// file in that folder and gets the name only in commit(), once it is whole
// and on the disk; until then the name is never touched. A link to a regular
// file counts as that file: the kernel resolves it once, at check(), and its
// target is written while the link stays.
class Destination {
public:
    // mayReplaceAnyFile: a file that appears at a new name during the work
    // may be replaced too (--force). A file that was there at check() may
    // always be: the user was asked.
    Destination(const QString &path, bool mayReplaceAnyFile);
    ~Destination(); // abandons what was not committed
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    CheckResult check();
    // Opens the temporary file. expectedSize, when known, is reserved on the
    // disk at once, so a full disk is met before the work, not at its end.
    bool open(Contents contents, qint64 expectedSize = -1);

    // Writes go through here; the device is seekable (a stream patches its start).
    QIODevice &device();
    bool write(QByteArrayView data);

    // Makes the work the file at the name, durably, or leaves the name as it
    // was. stillWanted is asked after the final flush: before the name is
    // given, a cancel is still honoured; after it, nothing is undone.
    CommitResult commit(const std::function<bool()> &stillWanted = {});
    // Drops the work; the name is untouched.
    void abandon();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace vardelin::files
