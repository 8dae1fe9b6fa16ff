// SPDX-License-Identifier: MIT
#pragma once

#include "files/consent.h"
#include "files/write_back.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace vardelin::files {

// What the new file holds, which decides the mode of a new file.
enum class Contents {
    Ordinary, // the usual default (0666 minus the umask)
    Secret,   // its owner's alone (0600)
};

enum class CheckResult {
    Usable,     // also where the folder or name could not be looked at: open() then fails
    NotRegular, // a dangling link, folder, device, FIFO or socket, or a link not the caller's own, agreed to
    Refused,    // a file not agreed to, or one a third user could have put there
};

enum class CommitResult {
    Committed,
    NotRegular, // something other than a regular file is at the name now: left alone
    Appeared,   // a file appeared at a new name and may not be replaced: left alone
    Failed,     // not written, flushed or named: the name is as it was
    Cancelled,  // asked to stop before the point of no return
    NotUndone,  // failed, and the file that was there could not be put back: see setAside()
};

// The one place that writes a destination. Its folder is the path as given
// less its last component, opened once by the kernel at check(); every later
// call is relative to it, so a link swapped in afterwards is never followed.
// The content goes to a private temporary file (0600) in that folder and
// gets the name only in commit(), once it is whole and on the disk; until
// then the name is never touched. Only once the work holds the name does it
// get its final mode, ACL and owner.
//
// What may be replaced comes from the host's record of what the user agreed
// to, and only where a third user could not have put it there (see
// folder_trust.h): another user's file or link in a folder others may write
// is never replaced or followed, even with --force. The agreed file keeps
// its mode and ACL when it is the caller's; root replacing a user's file in
// that user's own folder keeps its owner too; any other file replaced gets a
// new file's mode and the caller as owner. Only the caller's own link, the
// one agreed to, counts, and only where its target is the agreed file: the
// target is written and the link stays.
class Destination {
public:
    // mayReplaceAnyFile: a file not agreed to (one that appears during the
    // work) may be replaced too (--force).
    Destination(const QString &path, Consent consent, bool mayReplaceAnyFile);
    // Nothing agreed to: for a destination that must be new.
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

    // After check(): whether the file open at fd is what the name holds now;
    // nothing where that cannot be told.
    std::optional<bool> holdsFile(int fd) const;
    // After check(): whether the folder the work will be named in is the
    // folder with that device and inode or lies in it, told by the folders
    // themselves (a link's target, a bind mount); nothing where that cannot
    // be told.
    std::optional<bool> liesIn(dev_t device, ino_t inode) const;
    // Where the file that was at the name now is, when commit() could not
    // remove it (committed) or put it back (NotUndone); empty otherwise.
    QString setAside() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace vardelin::files
