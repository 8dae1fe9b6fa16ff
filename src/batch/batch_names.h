// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/messages.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace vardelin::batch {

struct BatchItem;

// The name a file gets in the destination folder, as the page names it:
// NAME.vdl when encrypting; when decrypting NAME.vdl becomes NAME (any case
// of .vdl), and any other name gets .out.
QString outputNameFor(encfile::CommandKind kind, const QString &inputFileName);

// One item per input, each written into folder under its own name.
QList<BatchItem> itemsInto(encfile::CommandKind kind, const QStringList &inputs, const QString &folder);

} // namespace vardelin::batch
