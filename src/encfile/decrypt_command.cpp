// SPDX-License-Identifier: MIT
#include "encfile/decrypt_command.h"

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

namespace vardelin::encfile {

namespace {

// An encrypted file opened, its header read and unlocked.
struct OpenedInput {
    QFile file;
    std::optional<stream::StreamReader> reader;
};

class Decryption {
public:
    explicit Decryption(CommandHost &host) : host_(host) {}

    CommandStatus verify();
    CommandStatus decrypt(QString &destination, QString &oldFileAt);

private:
    CommandStatus begin();
    CommandStatus open(OpenedInput &input, bool deriveKeys);

    CommandHost &host_;
    QString source_;
    stream::SecretBytes password_;
    stream::SecretBytes passwordDigest_;
    stream::StreamKeys keys_; // derived once, for every pass over the file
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

CommandStatus Decryption::open(OpenedInput &input, bool deriveKeys)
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
    if (deriveKeys) {
        // Key derivation cannot be interrupted: a cancel is seen before and after it.
        if (!host_.progress(ProgressPhase::DerivingKey, 0, 0))
            return CommandStatus::Cancelled;
        const CommandStatus derived = statusForKeyDerivation(
            stream::deriveStreamKeys(password_.view(), reader.header().salt, reader.header().cost, keys_),
            CommandStatus::Tampered);
        if (derived != CommandStatus::Succeeded)
            return derived;
        if (!host_.progress(ProgressPhase::DerivingKey, 0, 0))
            return CommandStatus::Cancelled;
    }
    // Keys derived on an earlier pass fit only the same header.
    return reader.unlock(keys_) ? CommandStatus::Succeeded : statusForStreamError(reader.error());
}

CommandStatus Decryption::verify()
{
    CommandStatus status = begin();
    OpenedInput input;
    if (status == CommandStatus::Succeeded)
        status = open(input, true);
    QByteArray chunkTags;
    if (status == CommandStatus::Succeeded)
        status = checkPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags);
    return status;
}

CommandStatus Decryption::decrypt(QString &destination, QString &oldFileAt)
{
    CommandStatus status = begin();
    if (status != CommandStatus::Succeeded)
        return status;

    // Unless the destination is known beforehand, every check passes before
    // the save dialog is shown, and nothing is written anywhere before the
    // user has chosen where.
    const bool onePass = host_.destinationKnownBeforehand();
    QByteArray chunkTags;
    if (!onePass) {
        OpenedInput input;
        status = open(input, true);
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
    status = checkDestination(out);
    OpenedInput input;
    if (status == CommandStatus::Succeeded)
        status = open(input, onePass); // else the keys of the checking pass serve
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

} // namespace

CommandStatus runDecrypt(CommandHost &host)
{
    QString destination, oldFileAt;
    const CommandStatus status = Decryption(host).decrypt(destination, oldFileAt);
    reportStatus(host, CommandKind::Decrypt, status, destination, oldFileAt);
    return status;
}

CommandStatus runVerify(CommandHost &host)
{
    const CommandStatus status = Decryption(host).verify();
    reportStatus(host, CommandKind::Verify, status, host.fileNameText());
    return status;
}

} // namespace vardelin::encfile
