// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "stream/key_derivation.h"
#include "stream/run_masters.h"

#include <QString>

namespace vardelin::encfile {

// Encrypts the file named by the host into a destination the host chooses,
// reports the outcome through the host and returns it.
// The name proposed for a folder's encrypted file, NAME.tar.vdl beside the
// folder; empty when path names no folder.
QString proposedNameForFolder(const QString &path);

// run: the masters of a run of several files, whose files are version 2;
// without, the file is version 1 with a key derivation of its own.
CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost = stream::KdfCost::moderate(),
                         stream::RunMasters *run = nullptr);

} // namespace vardelin::encfile
