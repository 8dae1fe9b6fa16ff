// SPDX-License-Identifier: MIT
#include "encfile/destination.h"

#include "encfile/file_kind.h"
#include "encfile/file_mode.h"

#include <QFileInfo>

namespace vardelin::encfile {

Destination::Destination(const QString &path, bool mayReplaceAnyFile)
    : path_(path), mayReplaceAnyFile_(mayReplaceAnyFile), existed_(kindOfPath(path) != FileKind::Missing),
      file_(path)
{
}

CommandStatus Destination::check() const
{
    return isWritableDestination(kindOfPath(path_)) ? CommandStatus::Succeeded : CommandStatus::DestinationNotRegular;
}

bool Destination::open(bool ownerOnlyIfNew)
{
    // Decided as late as can be: QSaveFile copies the mode of a file it
    // finds there when it opens, and gives a new one the default.
    const bool isNew = kindOfPath(path_) == FileKind::Missing;
    // Unbuffered: Qt keeps no copy of the bytes, and write-back sees them at once.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (ownerOnlyIfNew && isNew && !restrictToOwner(file_)) {
        file_.cancelWriting();
        return false;
    }
    writeBack_.emplace(file_);
    return true;
}

bool Destination::write(QByteArrayView data)
{
    if (file_.write(data.data(), data.size()) != data.size())
        return false;
    wrote();
    return true;
}

CommandStatus Destination::finish(CommandStatus status, CommandStatus notCreated)
{
    if (status == CommandStatus::Succeeded) {
        // Checked again just before the rename; a small race remains.
        const FileKind now = kindOfPath(path_);
        if (!isWritableDestination(now))
            status = CommandStatus::DestinationNotRegular;
        else if (!existed_ && now != FileKind::Missing && !mayReplaceAnyFile_)
            status = CommandStatus::DestinationAppeared;
    }
    // The disk lost a range the final flush can no longer tell about.
    if (status == CommandStatus::Succeeded && writeBack_ && writeBack_->failed())
        status = notCreated;
    if (status != CommandStatus::Succeeded) {
        file_.cancelWriting(); // the unnamed file vanishes with the object
        return status;
    }
    // commit() flushes the file to disk before renaming it into place.
    if (!file_.commit())
        return notCreated;
    // A link's target is what was written, so its folder holds the new name.
    const QString written = QFileInfo(path_).canonicalFilePath();
    syncFolder(QFileInfo(written.isEmpty() ? path_ : written).absolutePath());
    return CommandStatus::Succeeded;
}

} // namespace vardelin::encfile
