// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "archive/folder_tar_stream.h"
#include "encfile/command_status.h"

#include <QString>

namespace vardelin::encfile {

enum class CommandKind { Encrypt, Decrypt, Verify, RestoreFolder };

QString errorText(CommandStatus status);
// Names the file written (the destination), or for verify the file checked.
QString successText(CommandKind kind, const QString &fileName);
// A folder cannot be restored under a name that is taken; names the folder.
QString folderExistsText(const QString &folderName);
inline const QString kErrorTitle = QStringLiteral("错误");
inline const QString kSuccessTitle = QStringLiteral("成功");

// Several files at once: the progress label naming the file (index from 0),
// the line for a file that was not finished, and the account at the end.
QString batchItemLabel(qsizetype index, qsizetype count, const QString &fileName);
QString notFinishedText(bool started);
QString batchSummaryText(CommandKind kind, qsizetype succeeded, qsizetype count);
QString batchFailuresHeading();
// The window's account: where the files went, the files skipped because
// their names were taken, and a cancelled run's own first words and title.
QString batchWhereText(CommandKind kind, const QString &folder);
QString batchSkippedHeading();
QString batchCancelledText();
inline const QString kCancelledTitle = QStringLiteral("已取消");
// A later file of a run whose name holds an earlier output of the same run
// (two spellings of one name where the file system folds them).
QString earlierOutputText(const QString &earlierOutput);

// Shows the one message that ends a command (none when cancelled or busy).
// oldFileAt: where the file the destination replaced was left, when it could
// be neither removed nor put back; the message says so. details, when
// given, follow it on lines of their own.
void reportStatus(CommandHost &host, CommandKind kind, CommandStatus status, const QString &fileName,
                  const QString &oldFileAt = {}, const QString &details = {});

// The entries of a folder that cannot be stored, one a line with the reason,
// and the count of those not listed.
QString refusedEntriesText(const std::vector<archive::RefusedEntry> &listed, qint64 count);

} // namespace vardelin::encfile
