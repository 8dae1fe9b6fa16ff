// SPDX-License-Identifier: MIT
#include "encfile/file_items.h"

#include <QtEndian>
#include <sodium.h>

#include <cstring>

namespace vardelin::encfile {

// The payload starts at 4 (signature) + 36 (password digest text) + 36 (content digest text) + 8
// (payload length) = 84 bytes into the plaintext stream.
static_assert(kPayloadOffset == 84, "the file format fixes the payload's place");

namespace item {

// Encodes the value as 4 little-endian bytes, so 1 becomes 01 00 00 00.
QByteArray int32(quint32 value)
{
    QByteArray bytes(kInt32Size, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The length prefix is the view's size truncated to quint32, followed by the bytes themselves. A
// 32-byte digest therefore yields 36 bytes.
QByteArray text(QByteArrayView bytes)
{
    return int32(quint32(bytes.size())) + bytes.toByteArray();
}

// Encodes only the 8-byte little-endian length of a bytes item. The payload itself follows
// separately.
QByteArray bytesLength(quint64 size)
{
    QByteArray bytes(kBytesLengthSize, Qt::Uninitialized);
    qToLittleEndian(size, bytes.data());
    return bytes;
}

} // namespace item

// Returns a default-constructed SecretBytes if the guarded allocation fails or the digest is not
// exactly 32 bytes. Callers have to tell that result apart from a filled buffer.
stream::SecretBytes leadingItems(QByteArrayView passwordDigest, quint64 payloadSize)
{
    stream::SecretBytes items{std::size_t(kPayloadOffset)};
    if (!items.isValid() || passwordDigest.size() != kDigestTextSize)
        return stream::SecretBytes();
    char *p = items.chars();
    // Zeroing leaves the content digest's 32 characters as zeros until the caller patches them at
    // offset 44.
    std::memset(p, 0, std::size_t(kPayloadOffset));
    qToLittleEndian(kSignature, p);
    // The length prefixes sit at offset 4 (password digest) and offset 40 (content digest). The
    // payload length sits at offset 76.
    qToLittleEndian(quint32(kDigestTextSize), p + kPasswordDigestOffset);
    std::memcpy(p + kPasswordDigestOffset + item::kTextLengthSize, passwordDigest.data(), std::size_t(kDigestTextSize));
    qToLittleEndian(quint32(kDigestTextSize), p + kContentDigestOffset);
    qToLittleEndian(payloadSize, p + kPayloadLengthOffset);
    return items;
}

namespace {

// On a short read, value is left untouched and the cause stays in reader.error() for the caller to
// map.
bool readInt32(stream::StreamReader &reader, quint32 &value)
{
    char bytes[item::kInt32Size];
    if (!reader.read(bytes, sizeof bytes))
        return false;
    value = qFromLittleEndian<quint32>(bytes);
    return true;
}

} // namespace

CommandStatus readLeadingItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                               CheckedLeadingItems &items)
{
    quint32 signature = 0;
    if (!readInt32(reader, signature))
        return statusForStreamError(reader.error());
    if (signature != kSignature)
        return CommandStatus::NotEncryptedFile;

    quint32 length = 0;
    if (!readInt32(reader, length))
        return statusForStreamError(reader.error());
    // A stored length other than 32 is reported as a wrong password before any digest bytes are
    // read.
    if (length != kDigestTextSize)
        return CommandStatus::WrongPassword;
    // Guarded: a stored password digest is as good as the password to a brute-forcer.
    stream::SecretBytes stored{std::size_t(kDigestTextSize)};
    if (!stored.isValid())
        return CommandStatus::OutOfMemory;
    if (!reader.read(stored.chars(), kDigestTextSize))
        return statusForStreamError(reader.error());
    // sodium_memcmp compares in constant time. A caller digest of the wrong length fails here too,
    // so it never matches.
    if (passwordDigest.size() != kDigestTextSize
        || sodium_memcmp(stored.data(), passwordDigest.data(), std::size_t(kDigestTextSize)) != 0)
        return CommandStatus::WrongPassword;

    if (!readInt32(reader, length))
        return statusForStreamError(reader.error());
    // The password has already matched at this point, so a malformed content-digest length means
    // the stream was altered rather than a wrong password.
    if (length != kDigestTextSize)
        return CommandStatus::Tampered;
    items.contentDigest.resize(kDigestTextSize);
    char size[item::kBytesLengthSize];
    if (!reader.read(items.contentDigest.data(), kDigestTextSize) || !reader.read(size, sizeof size))
        return statusForStreamError(reader.error());
    const quint64 payloadSize = qFromLittleEndian<quint64>(size);
    // A declared payload larger than the reader can still deliver is treated as tampering. This is
    // caught before any pass sizes its buffers or progress from it.
    if (payloadSize > quint64(reader.remainingUpperBound()))
        return CommandStatus::Tampered;
    items.payloadSize = qint64(payloadSize);
    return CommandStatus::Succeeded;
}

} // namespace vardelin::encfile
