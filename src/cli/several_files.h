// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/messages.h"
#include "stream/key_derivation.h"
#include "stream/secret_bytes.h"

#include <QString>
#include <QStringList>

namespace vardelin::cli {

bool isExistingFolder(const QString &path);

// Runs the command on every input (into folder, unless verifying): one line
// per file on standard error, then a summary line. Returns the exit status:
// 0 when every file succeeded, else 130 when interrupted, else the status
// of the first file that failed.
int runSeveralFiles(encfile::CommandKind kind, const QStringList &inputs, const QString &folder,
                    stream::SecretBytes password, bool force, const stream::KdfCost &cost);

} // namespace vardelin::cli
