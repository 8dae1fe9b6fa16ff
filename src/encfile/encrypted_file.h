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

using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

// Writes the four items, the payload read from plain, which must yield
// exactly plainSize bytes. The content digest is patched in at the end,
// so the plain file is read once.
CommandStatus writeEncryptedItems(stream::StreamWriter &writer, QByteArrayView passwordDigest,
                                  QIODevice &plain, qint64 plainSize, const ProgressFn &progress);

// Reads and checks the four items in order: signature, password digest,
// then the payload against the content digest. Payload bytes go to sink
// when given; a sink only ever holds content from authenticated chunks, but
// is complete and checked only when this returns Succeeded.
CommandStatus readEncryptedItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                 QIODevice *sink, const ProgressFn &progress);

// The decrypt-side meaning of a stream failure.
CommandStatus statusForStreamError(stream::StreamError error);

} // namespace vardelin::encfile
