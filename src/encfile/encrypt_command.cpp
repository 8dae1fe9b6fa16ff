// SPDX-License-Identifier: MIT
#include "encfile/encrypt_command.h"

#include "encfile/destination_status.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "encfile/messages.h"
#include "encfile/payload_encryption.h"
#include "files/file_kind.h"
#include "stream/stream_writer.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace vardelin::encfile {

namespace {

CommandStatus openPlainFile(const QString &path, QFile &file)
{
    switch (files::openRegularFileForReading(path, file)) {
    case files::OpenResult::Opened:
        return CommandStatus::Succeeded;
    case files::OpenResult::Missing:
        return CommandStatus::PlainFileMissing;
    case files::OpenResult::NotRegular:
        return CommandStatus::PlainFileNotRegular;
    case files::OpenResult::Unreadable:
        break;
    }
    return CommandStatus::PlainFileUnreadable;
}

CommandStatus encrypt(CommandHost &host, const stream::KdfCost &cost, QString &destination, QString &oldFileAt)
{
    const QString source = host.fileNameText();
    QFile plain;
    if (const CommandStatus opened = openPlainFile(source, plain); opened != CommandStatus::Succeeded)
        return opened;

    const std::optional<QString> chosen = host.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    destination = *chosen;
    files::Destination out(destination, host.agreedToReplace(destination), host.mayReplaceAnyFile());
    if (const CommandStatus checked = checkDestination(out); checked != CommandStatus::Succeeded)
        return checked;
    // The password box is masked: replacing the only plain copy would make
    // one typo fatal. Told by the files themselves, as the kernel reaches
    // them, never by their names.
    const std::optional<bool> isSource = out.holdsFile(plain.handle());
    if (!isSource)
        return CommandStatus::EncryptedFileNotCreated;
    if (*isSource)
        return CommandStatus::DestinationIsSource;

    const stream::SecretBytes password = host.password();
    {
        // One typo in a masked box would lock the new file for good.
        const std::optional<stream::SecretBytes> again = host.passwordAgain();
        if (!again)
            return CommandStatus::Cancelled;
        if (!password.isValid() || !again->isValid())
            return CommandStatus::OutOfMemory;
        if (password.view() != again->view())
            return CommandStatus::PasswordMismatch;
        if (password.size() > kMaxPasswordBytes)
            return CommandStatus::PasswordTooLong;
    }
    const stream::SecretBytes digest = passwordDigest(password);
    if (!digest.isValid())
        return CommandStatus::OutOfMemory;

    const qint64 plainSize = plain.size();
    const QDateTime modifiedBefore = QFileInfo(source).lastModified();
    if (!out.open(files::Contents::Ordinary, stream::StreamWriter::sizeFor(kPayloadOffset + plainSize)))
        return CommandStatus::EncryptedFileNotCreated;
    const ProgressFn progress = [&host](ProgressPhase phase, qint64 done, qint64 total) {
        return host.progress(phase, done, total);
    };
    CommandStatus status = encryptPayload({plain, source, plainSize, password, digest, cost, out, progress});
    // Written to while read: what was read may mix old and new bytes.
    if (status == CommandStatus::Succeeded && QFileInfo(source).lastModified() != modifiedBefore)
        status = CommandStatus::PlainFileUnreadable;
    plain.close();
    status = finishDestination(out, status, CommandStatus::EncryptedFileNotCreated,
                               [&] { return host.progress(ProgressPhase::Encrypting, plainSize, plainSize); });
    oldFileAt = out.setAside();
    return status;
}

} // namespace

CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost)
{
    QString destination, oldFileAt;
    const CommandStatus status = encrypt(host, cost, destination, oldFileAt);
    reportStatus(host, CommandKind::Encrypt, status, destination, oldFileAt);
    return status;
}

} // namespace vardelin::encfile
