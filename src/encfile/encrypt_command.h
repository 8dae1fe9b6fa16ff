// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "stream/key_derivation.h"
#include "stream/run_masters.h"

#include <QString>

namespace vardelin::encfile {

// The name proposed for a folder's encrypted file, NAME.tar.vdl beside the
// folder; empty when path names no folder.
QString proposedNameForFolder(const QString &path);

// True when the regular file at path starts as an encrypted file does.
bool isEncryptedFile(const QString &path);

// run: the masters of a run of several files, whose files are version 2;
// without, the file is version 1 with a key derivation of its own.
CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost = stream::KdfCost::moderate(),
                         stream::RunMasters *run = nullptr);

} // namespace vardelin::encfile
