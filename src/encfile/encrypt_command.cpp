#include "encfile/encrypt_command.h"

#include "encfile/digest.h"
#include "encfile/encrypted_file.h"
#include "encfile/messages.h"
#include "stream/secret_bytes.h"
#include "stream/stream_writer.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <sodium.h>

namespace vardelin::encfile {

namespace {

bool sameFile(const QString &a, const QString &b)
{
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}

CommandStatus encrypt(CommandHost &host, const stream::KdfCost &cost, QString &destination)
{
    const QString source = host.fileNameText();
    if (!QFileInfo(source).isFile())
        return CommandStatus::PlainFileMissing;

    const std::optional<QString> chosen = host.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    destination = *chosen;
    // The password box is masked: replacing the only plain copy would make one typo fatal.
    if (sameFile(source, destination))
        return CommandStatus::DestinationIsSource;

    QFile plain(source);
    if (!plain.open(QIODevice::ReadOnly))
        return CommandStatus::PlainFileUnreadable;
    const qint64 plainSize = plain.size();
    const QDateTime modifiedBefore = QFileInfo(source).lastModified();

    // All or nothing: the destination appears only once complete.
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        return CommandStatus::EncryptedFileNotCreated;

    const stream::SecretBytes password = host.password();
    {
        const std::optional<stream::SecretBytes> again = host.passwordAgain();
        if (!again)
            return CommandStatus::Cancelled;
        if (!password.isValid() || !again->isValid())
            return CommandStatus::OutOfMemory;
        if (password.view() != again->view())
            return CommandStatus::PasswordMismatch;
    }
    QByteArray passwordDigest = md5Text(password.view());
    const auto wipeDigest = qScopeGuard([&passwordDigest] {
        sodium_memzero(passwordDigest.data(), std::size_t(passwordDigest.size()));
    });
    // Key derivation cannot be interrupted: a cancel is seen before and after it.
    stream::StreamKeys keys;
    if (!host.progress(ProgressPhase::DerivingKey, 0, 0))
        return CommandStatus::Cancelled;
    if (!password.isValid()
        || stream::deriveStreamKeys(password.view(), stream::randomSalt(), cost, keys)
            != stream::KeyDerivationResult::Ok)
        return CommandStatus::EncryptedFileNotCreated;
    if (!host.progress(ProgressPhase::DerivingKey, 0, 0))
        return CommandStatus::Cancelled;

    CommandStatus status = CommandStatus::EncryptedFileNotCreated;
    stream::StreamWriter writer(out, keys);
    if (writer.begin()) {
        const ProgressFn progress = [&host](qint64 done, qint64 total) { return host.progress(ProgressPhase::Encrypting, done, total); };
        status = writeEncryptedItems(writer, passwordDigest, plain, plainSize, progress);
    }
    // Written to while read: what was read may mix old and new bytes.
    if (status == CommandStatus::Succeeded
        && QFileInfo(source).lastModified() != modifiedBefore)
        status = CommandStatus::PlainFileUnreadable;
    plain.close();

    // A cancel that comes after the last block still keeps nothing.
    if (status == CommandStatus::Succeeded && !host.progress(ProgressPhase::Encrypting, plainSize, plainSize))
        status = CommandStatus::Cancelled;
    if (status != CommandStatus::Succeeded) {
        out.cancelWriting();
        return status;
    }
    return out.commit() ? CommandStatus::Succeeded : CommandStatus::EncryptedFileNotCreated;
}

} // namespace

CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost)
{
    QString destination;
    const CommandStatus status = encrypt(host, cost, destination);
    reportStatus(host, CommandKind::Encrypt, status, destination);
    return status;
}

} // namespace vardelin::encfile
