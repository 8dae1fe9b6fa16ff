#pragma once

#include "encfile/command_status.h"
#include "stream/stream_reader.h"
#include "stream/stream_writer.h"

#include <QIODevice>

#include <functional>

namespace vardelin::encfile {

// Items inside the stream, in order: signature (int32), password digest
// (text), content digest (text), payload (bytes).
inline constexpr quint32 kSignature = 0x27C4E95B;
// Where the content digest's characters sit in the stream's plaintext:
// after the signature (4), the password digest (4 + 32) and its own length (4).
inline constexpr qint64 kContentDigestOffset = 4 + 4 + 32 + 4;

// Reports bytes done of total; returning false cancels.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

// Writes the four items, the payload read from plain, which must yield
// exactly plainSize bytes. The plain file is read once: MD5 runs on this
// thread while another seals and writes, and the content digest is patched
// into the first chunk at the end.
CommandStatus writeEncryptedItems(stream::StreamWriter &writer, QByteArrayView passwordDigest,
                                  QIODevice &plain, qint64 plainSize, const ProgressFn &progress);

// First pass of decrypting: checks the items in order (signature, password
// digest, then the payload against the content digest) and writes nothing.
// On success chunkTagsDigest identifies the chunks that were checked.
CommandStatus verifyEncryptedItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                   const ProgressFn &progress, QByteArray &chunkTagsDigest);

// Second pass: writes the payload to sink, accepting it only if every chunk
// is the one the first pass checked. The sink is complete only on success.
CommandStatus writeVerifiedPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                   QIODevice &sink, const ProgressFn &progress,
                                   const QByteArray &chunkTagsDigest);

// The decrypt-side meaning of a stream failure.
CommandStatus statusForStreamError(stream::StreamError error);

} // namespace vardelin::encfile
