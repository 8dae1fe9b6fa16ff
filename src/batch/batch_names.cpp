// SPDX-License-Identifier: MIT
#include "batch/batch_names.h"

#include "batch/batch_runner.h"
#include "encfile/encrypt_command.h"

#include <QDir>
#include <QFileInfo>

namespace vardelin::batch {

QString outputNameFor(encfile::CommandKind kind, const QString &inputFileName)
{
    static const QString suffix = QStringLiteral(".vdl");
    if (kind == encfile::CommandKind::Encrypt)
        return inputFileName + suffix;
    // Decrypting strips .vdl, in any case, only from a longer name: "Report.VDL" becomes "Report",
    // while a file named just ".vdl" would otherwise come out empty, so it gets ".vdl.out".
    if (inputFileName.size() > suffix.size() && inputFileName.endsWith(suffix, Qt::CaseInsensitive))
        return inputFileName.chopped(suffix.size());
    return inputFileName + QStringLiteral(".out");
}

QList<BatchItem> itemsInto(encfile::CommandKind kind, const QStringList &inputs, const QString &folder)
{
    QList<BatchItem> items;
    for (const QString &input : inputs) {
        BatchItem item{input, {}};
        // Verifying writes nothing, so its items keep an empty output.
        if (kind != encfile::CommandKind::Verify) {
            // A folder becomes one NAME.tar.vdl, named as when it is encrypted alone.
            const QString folderName = kind == encfile::CommandKind::Encrypt
                ? QFileInfo(encfile::proposedNameForFolder(input)).fileName()
                : QString();
            // Only encryption proposes a folder name; where that is empty, the file name rule
            // applies, so decrypting "in/b.vdl" gives b inside folder.
            item.output = QDir(folder).filePath(folderName.isEmpty() ? outputNameFor(kind, QFileInfo(input).fileName())
                                                                     : folderName);
        }
        items << item;
    }
    return items;
}

} // namespace vardelin::batch
