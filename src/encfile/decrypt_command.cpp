#include "encfile/decrypt_command.h"

#include "encfile/digest.h"
#include "encfile/encrypted_file.h"
#include "encfile/messages.h"
#include "stream/secret_bytes.h"
#include "stream/stream_reader.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <sodium.h>

namespace vardelin::encfile {

namespace {

bool openEncrypted(QFile &file)
{
    const QString name = file.fileName();
    return !name.isEmpty() && !QFileInfo(name).isDir() && file.open(QIODevice::ReadOnly);
}

class Decryption {
public:
    explicit Decryption(CommandHost &host) : host_(host) {}
    ~Decryption() { sodium_memzero(passwordDigest_.data(), std::size_t(passwordDigest_.size())); }

    CommandStatus run(QString &destination);
    CommandStatus verify();

private:
    bool progress(qint64 done, qint64 total) { return host_.progress(phase_, done, total); }
    CommandStatus verifyingPass();
    CommandStatus writingPass(QSaveFile &out);

    CommandHost &host_;
    QString source_;
    ProgressPhase phase_ = ProgressPhase::Checking;
    stream::SecretBytes password_;
    QByteArray passwordDigest_;
    stream::StreamKeys keys_; // derived once, on the first pass
    QByteArray chunkTagsDigest_;
    const ProgressFn progressFn_ = [this](qint64 done, qint64 total) { return progress(done, total); };
};

CommandStatus Decryption::verifyingPass()
{
    QFile file(source_);
    if (!openEncrypted(file))
        return CommandStatus::EncryptedFileNotOpened;
    stream::StreamReader reader(file);
    if (!reader.readHeader())
        return statusForStreamError(reader.error());
    if (!host_.progress(ProgressPhase::DerivingKey, 0, 0))
        return CommandStatus::Cancelled;
    switch (stream::deriveStreamKeys(password_.view(), reader.header().salt, reader.header().cost, keys_)) {
    case stream::KeyDerivationResult::Ok:
        break;
    case stream::KeyDerivationResult::CostRefused:
        return CommandStatus::Tampered;
    case stream::KeyDerivationResult::OutOfMemory:
        return CommandStatus::EncryptedFileNotOpened;
    }
    if (!host_.progress(ProgressPhase::DerivingKey, 0, 0))
        return CommandStatus::Cancelled;
    if (!reader.unlock(keys_))
        return statusForStreamError(reader.error());
    return verifyEncryptedItems(reader, passwordDigest_, progressFn_, chunkTagsDigest_);
}

CommandStatus Decryption::writingPass(QSaveFile &out)
{
    QFile file(source_);
    if (!openEncrypted(file))
        return CommandStatus::EncryptedFileNotOpened;
    stream::StreamReader reader(file);
    if (!reader.readHeader() || !reader.unlock(keys_))
        return statusForStreamError(reader.error());
    return writeVerifiedPayload(reader, passwordDigest_, out, progressFn_, chunkTagsDigest_);
}

CommandStatus Decryption::verify()
{
    source_ = host_.fileNameText();
    password_ = host_.password();
    if (!password_.isValid())
        return CommandStatus::OutOfMemory;
    passwordDigest_ = md5Text(password_.view());
    return verifyingPass();
}

CommandStatus Decryption::run(QString &destination)
{
    source_ = host_.fileNameText();
    password_ = host_.password();
    if (!password_.isValid())
        return CommandStatus::EncryptedFileNotOpened;
    passwordDigest_ = md5Text(password_.view());

    // Every check passes before the save dialog is shown.
    CommandStatus status = verifyingPass();
    if (status != CommandStatus::Succeeded)
        return status;

    const std::optional<QString> chosen = host_.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    destination = *chosen;

    phase_ = ProgressPhase::Writing;
    // The file may have changed since: the writing pass accepts only the
    // chunks that were checked, and nothing is kept unless it passes.
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        return CommandStatus::DecryptedFileNotCreated;
    status = writingPass(out);
    if (status == CommandStatus::Succeeded && !progress(out.size(), out.size()))
        status = CommandStatus::Cancelled;
    if (status != CommandStatus::Succeeded) {
        out.cancelWriting();
        return status;
    }
    return out.commit() ? CommandStatus::Succeeded : CommandStatus::DecryptedFileNotCreated;
}

} // namespace

CommandStatus runDecrypt(CommandHost &host)
{
    QString destination;
    const CommandStatus status = Decryption(host).run(destination);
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
