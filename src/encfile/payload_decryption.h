// SPDX-License-Identifier: MIT
#pragma once

#include "archive/folder_restore.h"
#include "encfile/command_status.h"
#include "files/destination.h"
#include "encfile/payload_encryption.h"
#include "files/staging_folder.h"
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

// A folder's payload: another thread reads it as a tar archive while this
// one opens the chunks and takes the MD5. The file's verdict comes first,
// then the folder's rules (FolderArchiveRefused, with restore saying which),
// then a write failure.

// Checks every item and every rule, and writes nothing. On success
// chunkTagsDigest identifies the chunks that were checked.
CommandStatus checkFolderPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                 const ProgressFn &progress, QByteArray &chunkTagsDigest,
                                 archive::RestoreResult &restore);

// Builds the tree in staging as the payload is opened; nothing is published
// here. With checkedChunkTags (the writing pass after a check), accepts the
// payload only if every chunk is one that was checked; without, checks the
// content digest in the same pass.
CommandStatus restoreFolderPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                   const ProgressFn &progress, files::StagingFolder &staging,
                                   const QByteArray *checkedChunkTags, archive::RestoreResult &restore);

} // namespace vardelin::encfile
