// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"
#include "files/destination.h"
#include "encfile/payload_encryption.h"
#include "stream/stream_reader.h"

#include <QByteArray>

namespace vardelin::encfile {

// Each pass takes a reader whose header is unlocked, checks the leading
// items in order (signature, password digest) and reads the payload on this
// thread, opening the chunks, while another thread takes each block.

// Checks every item, the content digest included, and writes nothing. On
// success chunkTagsDigest identifies the chunks that were checked.
CommandStatus checkPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                           const ProgressFn &progress, QByteArray &chunkTagsDigest);

// Checks and writes in one pass: the payload goes to out as it is opened,
// and the content digest decides at the end. The file's verdict wins over a
// write failure: once writing fails, the pass goes on checking without
// writing. out is not committed here.
CommandStatus decryptPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                             const ProgressFn &progress, files::Destination &out);

// The writing pass after checkPayload: accepts the payload only if every
// chunk is one that was checked.
CommandStatus writeCheckedPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                  const ProgressFn &progress, const QByteArray &chunkTagsDigest,
                                  files::Destination &out);

} // namespace vardelin::encfile
