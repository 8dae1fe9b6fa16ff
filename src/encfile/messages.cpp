#include "encfile/messages.h"

namespace vardelin::encfile {

QString errorText(CommandStatus status)
{
    switch (status) {
    case CommandStatus::PlainFileMissing:
        return QStringLiteral("指定文件不存在！");
    case CommandStatus::PlainFileUnreadable:
        return QStringLiteral("读取指定文件失败！");
    case CommandStatus::DestinationIsSource:
        return QStringLiteral("不能用加密文件覆盖原文件！");
    case CommandStatus::EncryptedFileNotCreated:
        return QStringLiteral("创建加密文件失败！");
    case CommandStatus::EncryptedFileNotOpened:
        return QStringLiteral("打开指定加密文件失败！");
    case CommandStatus::NotEncryptedFile:
        return QStringLiteral("指定文件不是加密文件！");
    case CommandStatus::WrongPassword:
        return QStringLiteral("不正确的密码！");
    case CommandStatus::Tampered:
        return QStringLiteral("文件已经被非法篡改！");
    case CommandStatus::DecryptedFileNotCreated:
        return QStringLiteral("创建解密文件失败！");
    case CommandStatus::Succeeded:
    case CommandStatus::Cancelled:
        break;
    }
    return {};
}

QString successText(CommandKind kind, const QString &destination)
{
    const QString head = kind == CommandKind::Encrypt ? QStringLiteral("创建加密文件“")
                                                      : QStringLiteral("创建解密文件“");
    return head + destination + QStringLiteral("”成功！");
}

void reportStatus(CommandHost &host, CommandKind kind, CommandStatus status, const QString &destination)
{
    if (status == CommandStatus::Cancelled)
        return;
    if (status == CommandStatus::Succeeded)
        host.showMessage(successText(kind, destination), MessageIcon::Information, kSuccessTitle);
    else
        host.showMessage(errorText(status), MessageIcon::Error, kErrorTitle);
}

} // namespace vardelin::encfile
