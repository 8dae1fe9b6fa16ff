#include "encfile/encrypted_file.h"

#include "encfile/digest.h"

#include <algorithm>

namespace vardelin::encfile {

namespace {
constexpr qint64 kIoBlockSize = 1024 * 1024;
}

CommandStatus statusForStreamError(stream::StreamError error)
{
    switch (error) {
    case stream::StreamError::NotOurs:
        return CommandStatus::NotEncryptedFile;
    case stream::StreamError::WrongPassword:
        return CommandStatus::WrongPassword;
    case stream::StreamError::None: // stopped without a stream error: the items are wrong
    case stream::StreamError::Damaged:
        return CommandStatus::Tampered;
    case stream::StreamError::ReadFailed:
    case stream::StreamError::OutOfMemory:
    case stream::StreamError::WriteFailed:
        break;
    }
    return CommandStatus::EncryptedFileNotOpened;
}

CommandStatus writeEncryptedItems(stream::StreamWriter &writer, QByteArrayView passwordDigest,
                                  QIODevice &plain, qint64 plainSize, const ProgressFn &progress)
{
    writer.writeInt32(kSignature);
    writer.writeText(passwordDigest);
    writer.writeText(QByteArray(kDigestTextSize, '0')); // patched below
    writer.writeBytesLength(quint64(plainSize));

    Md5Text md5;
    QByteArray block(kIoBlockSize, Qt::Uninitialized);
    qint64 done = 0;
    if (progress && !progress(0, plainSize))
        return CommandStatus::Cancelled;
    while (done < plainSize) {
        const qint64 n = plain.read(block.data(), std::min(kIoBlockSize, plainSize - done));
        if (n <= 0)
            return CommandStatus::PlainFileUnreadable; // error, or the file shrank
        const QByteArrayView part(block.constData(), n);
        md5.add(part);
        if (!writer.writeRaw(part))
            return CommandStatus::EncryptedFileNotCreated;
        done += n;
        if (progress && !progress(done, plainSize))
            return CommandStatus::Cancelled;
    }
    char extra;
    if (plain.read(&extra, 1) != 0)
        return CommandStatus::PlainFileUnreadable; // grew while read, or a read error

    if (!writer.patchFirstChunk(kContentDigestOffset, md5.text()) || !writer.finish())
        return CommandStatus::EncryptedFileNotCreated;
    return CommandStatus::Succeeded;
}

CommandStatus readEncryptedItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                 QIODevice *sink, const ProgressFn &progress)
{
    const auto streamFailure = [&reader] { return statusForStreamError(reader.error()); };

    quint32 signature = 0;
    if (!reader.readInt32(signature))
        return streamFailure();
    if (signature != kSignature)
        return CommandStatus::NotEncryptedFile;

    QByteArray storedPasswordDigest;
    if (!reader.readText(kDigestTextSize, storedPasswordDigest))
        return streamFailure();
    if (storedPasswordDigest != passwordDigest)
        return CommandStatus::WrongPassword;

    QByteArray contentDigest;
    quint64 size = 0;
    if (!reader.readText(kDigestTextSize, contentDigest) || !reader.readBytesLength(size))
        return streamFailure();

    Md5Text md5;
    const qint64 total = qint64(size);
    qint64 done = 0;
    if (progress && !progress(0, total))
        return CommandStatus::Cancelled;
    while (done < total) {
        const QByteArrayView part = reader.readSome(std::min(kIoBlockSize, total - done));
        if (part.isEmpty())
            return streamFailure();
        md5.add(part);
        if (sink && sink->write(part.data(), part.size()) != part.size())
            return CommandStatus::DecryptedFileNotCreated;
        done += part.size();
        if (progress && !progress(done, total))
            return CommandStatus::Cancelled;
    }
    // Nothing may follow the payload, and the final chunk must have been seen.
    if (!reader.atEnd())
        return streamFailure();
    if (md5.text() != contentDigest)
        return CommandStatus::Tampered;
    return CommandStatus::Succeeded;
}

} // namespace vardelin::encfile
