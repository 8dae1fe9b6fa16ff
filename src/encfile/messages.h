#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"

#include <QString>

namespace vardelin::encfile {

enum class CommandKind { Encrypt, Decrypt };

QString errorText(CommandStatus status);
QString successText(CommandKind kind, const QString &destination);
inline const QString kErrorTitle = QStringLiteral("错误");
inline const QString kSuccessTitle = QStringLiteral("成功");

// Shows the one message that ends a command (none when cancelled).
void reportStatus(CommandHost &host, CommandKind kind, CommandStatus status, const QString &destination);

} // namespace vardelin::encfile
