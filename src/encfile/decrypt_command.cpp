// SPDX-License-Identifier: MIT
#include "encfile/decrypt_command.h"

#include "encfile/destination.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "encfile/stream_status.h"
#include "encfile/file_kind.h"
#include "encfile/messages.h"
#include "encfile/payload_decryption.h"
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
    CommandStatus decrypt(QString &destination);

private:
    CommandStatus begin();
    CommandStatus open(OpenedInput &input, bool deriveKeys);

    CommandHost &host_;
    QString source_;
    stream::SecretBytes password_;
    stream::SecretBytes passwordDigest_;
    stream::StreamKeys keys_; // derived once, for every pass over the file
    const ProgressFn progress_ = [this](ProgressPhase phase, qint64 done, qint64 total) {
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
    switch (openRegularFileForReading(source_, input.file)) {
    case OpenResult::Opened:
        break;
    case OpenResult::NotRegular:
        return CommandStatus::EncryptedFileNotRegular;
    case OpenResult::Missing:
    case OpenResult::Unreadable:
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

CommandStatus Decryption::decrypt(QString &destination)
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
    Destination out(destination, host_.mayReplaceAnyFile());
    status = out.check();
    OpenedInput input;
    if (status == CommandStatus::Succeeded)
        status = open(input, onePass); // else the keys of the checking pass serve
    if (status == CommandStatus::Succeeded && !out.open(true))
        status = CommandStatus::DecryptedFileNotCreated;
    // In one pass every check runs while the payload is written. Otherwise
    // the file may have changed since it was checked: the writing pass
    // accepts only the chunks that were checked.
    if (status == CommandStatus::Succeeded)
        status = onePass ? decryptPayload(*input.reader, passwordDigest_.view(), progress_, out)
                         : writeCheckedPayload(*input.reader, passwordDigest_.view(), progress_, chunkTags, out);
    return out.finish(status, CommandStatus::DecryptedFileNotCreated);
}

} // namespace

CommandStatus runDecrypt(CommandHost &host)
{
    QString destination;
    const CommandStatus status = Decryption(host).decrypt(destination);
    reportStatus(host, CommandKind::Decrypt, status, destination);
    return status;
}

CommandStatus runVerify(CommandHost &host)
{
    const CommandStatus status = Decryption(host).verify();
    reportStatus(host, CommandKind::Verify, status, host.fileNameText());
    return status;
}

} // namespace vardelin::encfile
