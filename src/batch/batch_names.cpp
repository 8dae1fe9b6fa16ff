// SPDX-License-Identifier: MIT
#include "batch/batch_names.h"

#include "batch/batch_runner.h"

#include <QDir>
#include <QFileInfo>

namespace vardelin::batch {

QString outputNameFor(encfile::CommandKind kind, const QString &inputFileName)
{
    static const QString suffix = QStringLiteral(".vdl");
    if (kind == encfile::CommandKind::Encrypt)
        return inputFileName + suffix;
    if (inputFileName.size() > suffix.size() && inputFileName.endsWith(suffix, Qt::CaseInsensitive))
        return inputFileName.chopped(suffix.size());
    return inputFileName + QStringLiteral(".out");
}

QList<BatchItem> itemsInto(encfile::CommandKind kind, const QStringList &inputs, const QString &folder)
{
    QList<BatchItem> items;
    for (const QString &input : inputs) {
        BatchItem item{input, {}};
        if (kind != encfile::CommandKind::Verify)
            item.output = QDir(folder).filePath(outputNameFor(kind, QFileInfo(input).fileName()));
        items << item;
    }
    return items;
}

} // namespace vardelin::batch
