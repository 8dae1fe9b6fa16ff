// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"
#include "encfile/write_back.h"

#include <QSaveFile>
#include <QString>

#include <optional>

namespace vardelin::encfile {

// Where a command writes: a path the host chose, written whole or not at
// all. The file is built unnamed beside its final place and appears only
// once complete, flushed and still expected there.
class Destination {
public:
    // Who may be replaced: the file there when the host asked, or any file
    // (the command line's --force).
    Destination(const QString &path, bool mayReplaceAnyFile);
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    // Succeeded, or DestinationNotRegular for a dangling link, a directory,
    // a device, a FIFO or a socket: those are never written through.
    CommandStatus check() const;
    // Opens the unnamed file; a new file made for secrets is its owner's alone.
    bool open(bool ownerOnlyIfNew);

    QIODevice &device() { return file_; }
    // Writes all of data; false on the first failure.
    bool write(QByteArrayView data);
    // Call after writing to the device directly, so write-back keeps pace.
    void wrote() { writeBack_->advance(file_.pos()); }

    // The one ending of every command that writes: keeps the file only when
    // status is Succeeded and the path still names what it named when
    // chosen, flushed to disk with its folder. Returns the final status;
    // notCreated when the file could not be committed.
    CommandStatus finish(CommandStatus status, CommandStatus notCreated);

private:
    QString path_;
    bool mayReplaceAnyFile_;
    bool existed_;
    QSaveFile file_;
    std::optional<WriteBack> writeBack_;
};

} // namespace vardelin::encfile
