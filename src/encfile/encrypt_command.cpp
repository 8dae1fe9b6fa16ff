// SPDX-License-Identifier: MIT
#include "encfile/encrypt_command.h"

#include "archive/folder_tar_stream.h"
#include "encfile/destination_status.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "encfile/messages.h"
#include "encfile/payload_encryption.h"
#include "encfile/plain_source.h"
#include "files/file_kind.h"
#include "stream/stream_header.h"
#include "stream/stream_writer.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace vardelin::encfile {

namespace {

// Whether the destination's folder, as the kernel resolves it, is the
// folder or lies in it: the work would change what is being stored.
bool insideFolder(const QString &folder, const QString &destination)
{
    const QString root = QFileInfo(folder).canonicalFilePath();
    const qsizetype slash = destination.lastIndexOf(u'/');
    const QString parent = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : destination.left(slash);
    const QString where = QFileInfo(parent).canonicalFilePath();
    if (root.isEmpty() || where.isEmpty())
        return false;
    return where == root || where.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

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

// The password typed twice, checked; its digest for the file's items.
CommandStatus confirmedPassword(CommandHost &host, const ConfirmationNotes &notes, stream::SecretBytes &password,
                                stream::SecretBytes &digest)
{
    password = host.password();
    {
        // One typo in a masked box would lock the new file for good.
        const std::optional<stream::SecretBytes> again = host.passwordAgain(notes);
        if (!again)
            return CommandStatus::Cancelled;
        if (!password.isValid() || !again->isValid())
            return CommandStatus::OutOfMemory;
        if (password.view() != again->view())
            return CommandStatus::PasswordMismatch;
        if (password.size() > kMaxPasswordBytes)
            return CommandStatus::PasswordTooLong;
    }
    digest = passwordDigest(password);
    if (!digest.isValid())
        return CommandStatus::OutOfMemory;
    return CommandStatus::Succeeded;
}

unsigned char versionFor(const stream::RunMasters *run)
{
    return run ? stream::kFormatVersion2 : stream::kFormatVersion;
}

struct Outcome {
    QString destination;
    QString details;   // lines shown below the final message
    QString oldFileAt; // where a replaced file was left, when it could not be removed
};

CommandStatus encryptFile(CommandHost &host, const stream::KdfCost &cost, stream::RunMasters *run, const QString &source,
                          Outcome &outcome)
{
    QFile plain;
    if (const CommandStatus opened = openPlainFile(source, plain); opened != CommandStatus::Succeeded)
        return opened;

    const std::optional<QString> chosen = host.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    const QString destination = outcome.destination = *chosen;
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

    ConfirmationNotes notes;
    // A run's front end has told its user already, for all its files at once.
    if (!run && isEncryptedFile(source))
        notes.alreadyEncrypted << QFileInfo(source).fileName();
    stream::SecretBytes password, digest;
    if (const CommandStatus confirmed = confirmedPassword(host, notes, password, digest);
        confirmed != CommandStatus::Succeeded)
        return confirmed;

    const qint64 plainSize = plain.size();
    const QDateTime modifiedBefore = QFileInfo(source).lastModified();
    if (!out.open(files::Contents::Ordinary, stream::StreamWriter::sizeFor(kPayloadOffset + plainSize, versionFor(run))))
        return CommandStatus::EncryptedFileNotCreated;
    const ProgressFn progress = [&host](ProgressPhase phase, qint64 done, qint64 total) {
        return host.progress(phase, done, total);
    };
    PlainFileSource plainSource(plain, source);
    CommandStatus status = encryptPayload({plainSource, plainSize, password, digest, cost, out, progress, run});
    // Written to while read: what was read may mix old and new bytes.
    if (status == CommandStatus::Succeeded && QFileInfo(source).lastModified() != modifiedBefore)
        status = CommandStatus::PlainFileUnreadable;
    plain.close();
    status = finishDestination(out, status, CommandStatus::EncryptedFileNotCreated,
                               [&] { return host.progress(ProgressPhase::Encrypting, plainSize, plainSize); });
    outcome.oldFileAt = out.setAside();
    return status;
}

// A folder becomes one file whose payload is a tar of it, produced while it
// is sealed: no tar is written anywhere. A survey of the entries' metadata
// comes first: it lists what cannot be stored, before any work, and gives
// the payload's size, which the file's items state before the payload.
CommandStatus encryptFolder(CommandHost &host, const stream::KdfCost &cost, stream::RunMasters *run, const QString &source,
                            Outcome &outcome)
{
    const archive::FolderSurvey survey = archive::surveyFolder(source);
    if (survey.failure != archive::TarFailure::None) {
        outcome.details = QString::fromUtf8(survey.failedPath);
        return statusForTarFailure(survey.failure);
    }
    QString skipped;
    if (survey.refusedCount > 0) {
        const QString list = refusedEntriesText(survey.refused, survey.refusedCount);
        switch (host.askSkipEntries(list)) {
        case SkipAnswer::Skip:
            skipped = QStringLiteral("已跳过以下项目：\n") + list;
            break;
        case SkipAnswer::Refuse:
            outcome.details = list;
            return CommandStatus::FolderEntriesRefused;
        case SkipAnswer::Cancel:
            return CommandStatus::Cancelled;
        }
    }

    const std::optional<QString> chosen = host.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    const QString destination = outcome.destination = *chosen;
    if (insideFolder(source, destination))
        return CommandStatus::DestinationInsideFolder;
    files::Destination out(destination, host.agreedToReplace(destination), host.mayReplaceAnyFile());
    if (const CommandStatus checked = checkDestination(out); checked != CommandStatus::Succeeded)
        return checked;
    // Names miss a link to a file in the folder, agreed to be replaced, and a
    // bind mount of it: the folders themselves tell.
    const std::optional<bool> inside = out.liesIn(survey.top->status().st_dev, survey.top->status().st_ino);
    if (!inside)
        return CommandStatus::EncryptedFileNotCreated;
    if (*inside)
        return CommandStatus::DestinationInsideFolder;

    stream::SecretBytes password, digest;
    if (const CommandStatus confirmed = confirmedPassword(host, {}, password, digest);
        confirmed != CommandStatus::Succeeded)
        return confirmed;

    const qint64 tarSize = survey.tarSize;
    if (!out.open(files::Contents::Ordinary, stream::StreamWriter::sizeFor(kPayloadOffset + tarSize, versionFor(run))))
        return CommandStatus::EncryptedFileNotCreated;
    FolderSource folder(survey);
    QByteArray shownItem;
    const ProgressFn progress = [&host, &folder, &shownItem](ProgressPhase phase, qint64 done, qint64 total) {
        if (const QByteArray item = folder.currentPath(); item != shownItem) {
            shownItem = item;
            host.progressItem(QString::fromUtf8(item));
        }
        return host.progress(phase, done, total);
    };
    const CommandStatus status = encryptPayload({folder, tarSize, password, digest, cost, out, progress, run});
    if (status == CommandStatus::FolderChanged || status == CommandStatus::PlainFileUnreadable)
        outcome.details = QString::fromUtf8(folder.failedPath());
    const CommandStatus finished = finishDestination(
        out, status, CommandStatus::EncryptedFileNotCreated,
        [&] { return host.progress(ProgressPhase::Encrypting, tarSize, tarSize); });
    if (finished == CommandStatus::Succeeded)
        outcome.details = skipped;
    outcome.oldFileAt = out.setAside();
    return finished;
}

} // namespace

bool isEncryptedFile(const QString &path)
{
    QFile file;
    if (files::openRegularFileForReading(path, file) != files::OpenResult::Opened)
        return false;
    // The header's plain fields, as decrypting reads them: a text that
    // merely starts with the magic word is not one.
    const QByteArray head = file.read(stream::kHeaderSize);
    stream::ParsedHeader parsed;
    return stream::parseHeader(head, parsed) != stream::StreamError::NotOurs;
}

QString proposedNameForFolder(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return {};
    const QString name = archive::FolderWalk::topName(path);
    if (name.isEmpty())
        return {};
    QString folder = path;
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    const QFileInfo info(folder);
    // "." or "..": the folder's own name, in its real parent.
    const QString parent = info.fileName() == name ? info.absolutePath() : QFileInfo(info.canonicalFilePath()).absolutePath();
    return parent + u'/' + name + QStringLiteral(".tar.vdl");
}

CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost, stream::RunMasters *run)
{
    const QString source = host.fileNameText();
    Outcome outcome;
    // A link to a folder names that folder, as a link to a file names the file.
    const CommandStatus status = QFileInfo(source).isDir() ? encryptFolder(host, cost, run, source, outcome)
                                                           : encryptFile(host, cost, run, source, outcome);
    reportStatus(host, CommandKind::Encrypt, status, outcome.destination, outcome.oldFileAt, outcome.details);
    return status;
}

} // namespace vardelin::encfile
