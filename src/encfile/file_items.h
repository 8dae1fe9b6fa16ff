// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"
#include "encfile/stream_status.h"
#include "stream/secret_bytes.h"
#include "stream/stream_reader.h"

#include <QByteArray>
#include <QtGlobal>

namespace vardelin::encfile {

// The items of an encrypted file's plaintext stream, in order: signature
// (int32), password digest (text), content digest (text), payload (bytes).
// An int32 is 4 bytes little-endian; a text is its u32 LE length, then its
// bytes; bytes are their u64 LE length, then the bytes.
inline constexpr quint32 kSignature = 0x27C4E95B;
inline constexpr qsizetype kDigestTextSize = 32;

namespace item {
inline constexpr qsizetype kInt32Size = 4;
inline constexpr qsizetype kTextLengthSize = 4;
inline constexpr qsizetype kBytesLengthSize = 8;
constexpr qsizetype textSize(qsizetype length) { return kTextLengthSize + length; }

QByteArray int32(quint32 value);
QByteArray text(QByteArrayView bytes);
QByteArray bytesLength(quint64 size);
} // namespace item

// Where each item starts in the plaintext stream.
inline constexpr qint64 kPasswordDigestOffset = item::kInt32Size;
inline constexpr qint64 kContentDigestOffset = kPasswordDigestOffset + item::textSize(kDigestTextSize);
inline constexpr qint64 kPayloadLengthOffset = kContentDigestOffset + item::textSize(kDigestTextSize);
inline constexpr qint64 kPayloadOffset = kPayloadLengthOffset + item::kBytesLengthSize;
// The content digest's own characters, patched in once the payload is known.
inline constexpr qint64 kContentDigestTextOffset = kContentDigestOffset + item::kTextLengthSize;

// The items before the payload, the content digest left as zeros to be
// patched. Guarded: the password digest brute-forces the password cheaply.
stream::SecretBytes leadingItems(QByteArrayView passwordDigest, quint64 payloadSize);

// The leading items as read back and checked.
struct CheckedLeadingItems {
    QByteArray contentDigest;
    qint64 payloadSize = 0;
    // An unsalted digest of the plaintext confirms a guess at it.
    ~CheckedLeadingItems() { stream::wipe(contentDigest); }
};

// Reads the items before the payload and checks them in order: the
// signature, then the password digest against passwordDigest. A digest whose
// length is not 32 fails its check without being read. The first failing
// check decides the status.
CommandStatus readLeadingItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                               CheckedLeadingItems &items);

} // namespace vardelin::encfile
