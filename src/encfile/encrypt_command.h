// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "stream/key_derivation.h"

#include <QString>

namespace vardelin::encfile {

// The name proposed for a folder's encrypted file, NAME.tar.vdl beside the
// folder; empty when path names no folder.
QString proposedNameForFolder(const QString &path);

// True when the regular file at path starts as an encrypted file does.
bool isEncryptedFile(const QString &path);

// Encrypts the file named by the host into a destination the host chooses,
// reports the outcome through the host and returns it.
CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost = stream::KdfCost::moderate());

} // namespace vardelin::encfile
