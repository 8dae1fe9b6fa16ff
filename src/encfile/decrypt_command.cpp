// SPDX-License-Identifier: MIT
#include "encfile/decrypt_command.h"

#include "archive/folder_restore.h"
#include "files/staging_folder.h"

#include "encfile/destination_status.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "encfile/stream_status.h"
#include "encfile/messages.h"
#include "encfile/payload_decryption.h"
#include "files/file_kind.h"
#include "stream/secret_bytes.h"
#include "stream/stream_reader.h"

#include <QFile>

#include <algorithm>

namespace vardelin::encfile {

namespace {

// A folder's encrypted file is named NAME.tar.vdl.
const QString kFolderSuffix = QStringLiteral(".tar.vdl");
// Enough of the payload to read its first entry's header.
constexpr qint64 kHeadSize = 64 * 1024;

// An encrypted file opened, its header read and unlocked.
struct OpenedInput {
    QFile file;
    std::optional<stream::StreamReader> reader;
};

class Decryption {
public:
    Decryption(CommandHost &host, stream::RunMasters *run) : host_(host), run_(run) {}

    CommandStatus verify();
    // kind says what was made: a file, or a folder; oldFileAt, where a
    // replaced file was left when it could not be removed.
    CommandStatus decrypt(QString &destination, CommandKind &kind, QString &oldFileAt);
    const archive::RestoreResult &restore() const { return restore_; }

private:
    CommandStatus begin();
    // Derives the keys on the first call; later passes reuse them.
    CommandStatus open(OpenedInput &input);
    CommandStatus holdsFolder(bool &folder);
    CommandStatus decryptFile(QString &destination, const QByteArray *checkedChunkTags, QString &oldFileAt);
    CommandStatus decryptFolder(QString &destination, CommandKind &kind, QString &oldFileAt);

    CommandHost &host_;
    stream::RunMasters *run_;
    QString source_;
    stream::SecretBytes password_;
    stream::SecretBytes passwordDigest_;
    stream::StreamKeys keys_; // derived once, for every pass over the file
    bool keysDerived_ = false;
    archive::RestoreResult restore_; // a folder's: which rule was broken, if one was
    qint64 lastDone_ = 0, lastTotal_ = 0; // asked again just before the commit
    const ProgressFn progress_ = [this](ProgressPhase phase, qint64 done, qint64 total) {
        lastDone_ = done;
        lastTotal_ = total;
        return host_.progress(phase, done, total);
    };
};

CommandStatus Decryption::begin()
{
    source_ = host_.fileNameText();
    password_ = host_.password();
    passwordDigest_ = passwordDigest(password_);
    return password_.isValid() && passwordDigest_.isValid() ? CommandStatus::Succeeded : CommandStatus::OutOfMemory;
}

CommandStatus Decryption::open(OpenedInput &input)
{
    switch (files::openRegularFileForReading(source_, input.file)) {
    case files::OpenResult::Opened:
        break;
    case files::OpenResult::NotRegular:
        return CommandStatus::EncryptedFileNotRegular;
    case files::OpenResult::Missing:
    case files::OpenResult::Unreadable:
        return CommandStatus::EncryptedFileNotOpened;
    }
    stream::StreamReader &reader = input.reader.emplace(input.file);
    if (!reader.readHeader())
        return statusForStreamError(reader.error());
    if (!keysDerived_) {
        // Key derivation cannot be interrupted: a cancel is seen before and after it.
        if (!host_.progress(ProgressPhase::DerivingKey, 0, 0))
            return CommandStatus::Cancelled;
        const CommandStatus derived = statusForKeyDerivation(
            run_ ? run_->keysFor(password_.view(), reader.header(), keys_)
                 : stream::deriveKeysForHeader(password_.view(), reader.header(), keys_),
            CommandStatus::Tampered);
        if (derived != CommandStatus::Succeeded)
            return derived;
        keysDerived_ = true;
        if (!host_.progress(ProgressPhase::DerivingKey, 0, 0))
            return CommandStatus::Cancelled;
    }
    // Keys derived on an earlier pass fit only the same header.
    return reader.unlock(keys_) ? CommandStatus::Succeeded : statusForStreamError(reader.error());
}

// A file is restored as a folder when its name ends in .tar.vdl and its
// payload's first entry is a folder; every other file is one file.
CommandStatus Decryption::holdsFolder(bool &folder)
{
    folder = false;
    if (!source_.endsWith(kFolderSuffix) || host_.archiveAsFile())
        return CommandStatus::Succeeded;
    OpenedInput input;
    CommandStatus status = open(input);
    CheckedLeadingItems items;
    if (status == CommandStatus::Succeeded)
        status = readLeadingItems(*input.reader, passwordDigest_.view(), items);
    if (status != CommandStatus::Succeeded)
        return status;
    QByteArray head(qsizetype(std::min(items.payloadSize, kHeadSize)), Qt::Uninitialized);
    if (!input.reader->read(head.data(), head.size()))
        return statusForStreamError(input.reader->error());
    folder = archive::startsWithFolder(head);
    stream::wipe(head);
    return CommandStatus::Succeeded;
}

CommandStatus Decryption::verify()
{
    CommandStatus status = begin();
    bool folder = false;
    if (status == CommandStatus::Succeeded)
        status = holdsFolder(folder);
    OpenedInput input;
    if (status == CommandStatus::Succeeded)
        status = open(input);
    QByteArray chunkTags;
    if (status == CommandStatus::Succeeded)
        status = folder ? checkFolderPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags, restore_)
                        : checkPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags);
    return status;
}

CommandStatus Decryption::decrypt(QString &destination, CommandKind &kind, QString &oldFileAt)
{
    CommandStatus status = begin();
    bool folder = false;
    if (status == CommandStatus::Succeeded)
        status = holdsFolder(folder);
    if (status != CommandStatus::Succeeded)
        return status;
    return folder ? decryptFolder(destination, kind, oldFileAt) : decryptFile(destination, nullptr, oldFileAt);
}

CommandStatus Decryption::decryptFile(QString &destination, const QByteArray *checkedChunkTags, QString &oldFileAt)
{
    // Unless the destination is known beforehand, every check passes before
    // the save dialog is shown, and nothing is written anywhere before the
    // user has chosen where.
    const bool onePass = host_.destinationKnownBeforehand() && !checkedChunkTags;
    QByteArray chunkTags;
    if (checkedChunkTags) {
        chunkTags = *checkedChunkTags;
    } else if (!onePass) {
        OpenedInput input;
        CommandStatus status = open(input);
        if (status == CommandStatus::Succeeded)
            status = checkPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags);
        if (status != CommandStatus::Succeeded)
            return status;
    }
    const std::optional<QString> chosen = host_.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    destination = *chosen;
    files::Destination out(destination, host_.agreedToReplace(destination), host_.mayReplaceAnyFile());
    CommandStatus status = checkDestination(out);
    OpenedInput input;
    if (status == CommandStatus::Succeeded)
        status = open(input); // the keys of the checking pass serve, if there was one
    // The payload is somewhat smaller than the encrypted file: enough to reserve.
    if (status == CommandStatus::Succeeded && !out.open(files::Contents::Secret, input.file.size())) {
        // The file's own verdict comes first: only a sound file is told it could not be written.
        status = onePass ? checkPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags)
                         : CommandStatus::Succeeded;
        if (status == CommandStatus::Succeeded)
            status = CommandStatus::DecryptedFileNotCreated;
        return status;
    }
    // In one pass every check runs while the payload is written. Otherwise
    // the file may have changed since it was checked: the writing pass
    // accepts only the chunks that were checked.
    if (status == CommandStatus::Succeeded)
        status = onePass ? decryptPayload(*input.reader, passwordDigest_.view(), progress_, out)
                         : writeCheckedPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags, out);
    status = finishDestination(out, status, CommandStatus::DecryptedFileNotCreated,
                               [this] { return host_.progress(ProgressPhase::Writing, lastDone_, lastTotal_); });
    oldFileAt = out.setAside();
    return status;
}

// The tree is built in a private staging folder beside the destination and
// published by one rename once every check of the file and every rule of
// the folder's archive has passed; on any failure nothing appears.
CommandStatus Decryption::decryptFolder(QString &destination, CommandKind &kind, QString &oldFileAt)
{
    const bool onePass = host_.destinationKnownBeforehand();
    QByteArray chunkTags;
    CommandStatus status = CommandStatus::Succeeded;
    if (!onePass) {
        OpenedInput input;
        status = open(input);
        if (status == CommandStatus::Succeeded)
            status = checkFolderPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags, restore_);
        // The file is sound: its archive may still be wanted as it is.
        if (status == CommandStatus::FolderArchiveRefused && host_.restoreArchiveInstead()) {
            const QByteArray checked = input.reader->chunkTagsDigest();
            return decryptFile(destination, &checked, oldFileAt);
        }
        if (status != CommandStatus::Succeeded)
            return status;
    }
    const std::optional<QString> chosen = host_.askFolderDestination(source_.chopped(kFolderSuffix.size()));
    if (!chosen)
        return CommandStatus::Cancelled;
    destination = *chosen;
    kind = CommandKind::RestoreFolder;
    files::StagingFolder staging(destination);
    const files::StagingFolder::Opened opened = staging.create();
    // Never merged into an existing folder, nor replacing anything, even with --force.
    if (opened == files::StagingFolder::Opened::Exists)
        return CommandStatus::DestinationAppeared;
    OpenedInput input;
    status = open(input);
    if (status == CommandStatus::Succeeded && opened != files::StagingFolder::Opened::Ready) {
        // The file's own verdict comes first: only a sound file is told it could not be written.
        if (onePass)
            status = checkFolderPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags, restore_);
        return status == CommandStatus::Succeeded ? CommandStatus::DecryptedFileNotCreated : status;
    }
    if (status == CommandStatus::Succeeded)
        status = restoreFolderPayload(*input.reader, passwordDigest_.view(), progress_, staging,
                                      onePass ? nullptr : &chunkTags, restore_);
    if (status != CommandStatus::Succeeded)
        return status; // the staging folder goes with everything in it
    switch (staging.publish([this] { return host_.progress(ProgressPhase::Writing, lastDone_, lastTotal_); })) {
    case files::StagingFolder::Published::Published:
        return CommandStatus::Succeeded;
    case files::StagingFolder::Published::Appeared:
        return CommandStatus::DestinationAppeared;
    case files::StagingFolder::Published::Cancelled:
        return CommandStatus::Cancelled;
    case files::StagingFolder::Published::Failed:
        break;
    }
    return CommandStatus::DecryptedFileNotCreated;
}

void tellRuleBroken(CommandHost &host, CommandStatus status, const archive::RestoreResult &restore)
{
    if (status != CommandStatus::FolderArchiveRefused)
        return;
    host.folderRuleBroken(QString::fromUtf8(archive::ruleInfo(restore.rule).name),
                          QString::fromUtf8(restore.entry.data(), qsizetype(restore.entry.size())));
}

} // namespace

CommandStatus runDecrypt(CommandHost &host, stream::RunMasters *run)
{
    QString destination, oldFileAt;
    CommandKind kind = CommandKind::Decrypt;
    Decryption decryption(host, run);
    const CommandStatus status = decryption.decrypt(destination, kind, oldFileAt);
    tellRuleBroken(host, status, decryption.restore());
    reportStatus(host, kind, status, destination, oldFileAt);
    return status;
}

CommandStatus runVerify(CommandHost &host, stream::RunMasters *run)
{
    Decryption decryption(host, run);
    const CommandStatus status = decryption.verify();
    tellRuleBroken(host, status, decryption.restore());
    reportStatus(host, CommandKind::Verify, status, host.fileNameText());
    return status;
}

} // namespace vardelin::encfile
