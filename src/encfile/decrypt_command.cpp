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

// One pass over the encrypted file; the key is derived on the first pass
// only and reused after. Payload goes to sink when given.
CommandStatus readPass(const QString &source, QByteArrayView password, QByteArrayView passwordDigest,
                       stream::StreamKeys &keys, bool keysDerived, QIODevice *sink,
                       const ProgressFn &progress)
{
    QFile file(source);
    if (!openEncrypted(file))
        return CommandStatus::EncryptedFileNotOpened;
    stream::StreamReader reader(file);
    const bool opened = keysDerived ? reader.readHeader() && reader.unlock(keys)
                                    : reader.open(password, keys);
    if (!opened)
        return statusForStreamError(reader.error());
    return readEncryptedItems(reader, passwordDigest, sink, progress);
}

CommandStatus decrypt(CommandHost &host, QString &destination)
{
    const QString source = host.fileNameText();
    const stream::SecretBytes password = stream::SecretBytes::fromUtf8(host.passwordText());
    if (!password.isValid())
        return CommandStatus::EncryptedFileNotOpened;
    QByteArray passwordDigest = md5Text(password.view());
    struct Wipe {
        QByteArray &bytes;
        ~Wipe() { sodium_memzero(bytes.data(), std::size_t(bytes.size())); }
    } wipeDigest{passwordDigest};

    const ProgressFn progress = [&host](qint64 done, qint64 total) { return host.progress(done, total); };
    stream::StreamKeys keys;

    // Every check passes before the save dialog is shown.
    CommandStatus status = readPass(source, password.view(), passwordDigest, keys, false, nullptr, progress);
    if (status != CommandStatus::Succeeded)
        return status;

    const std::optional<QString> chosen = host.askSaveFileName();
    if (!chosen)
        return CommandStatus::Cancelled;
    destination = *chosen;

    // The writing pass checks everything again: the file may have changed
    // since. Nothing is kept unless it passes.
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        return CommandStatus::DecryptedFileNotCreated;
    status = readPass(source, password.view(), passwordDigest, keys, true, &out, progress);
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
    const CommandStatus status = decrypt(host, destination);
    reportStatus(host, CommandKind::Decrypt, status, destination);
    return status;
}

} // namespace vardelin::encfile
