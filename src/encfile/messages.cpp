// SPDX-License-Identifier: MIT
#include "encfile/messages.h"

namespace vardelin::encfile {

QString errorText(CommandStatus status)
{
    switch (status) {
    case CommandStatus::OutOfMemory:
        return QStringLiteral("内存不足！");
    case CommandStatus::PlainFileMissing:
        return QStringLiteral("指定文件不存在！");
    case CommandStatus::PlainFileNotRegular:
    case CommandStatus::EncryptedFileNotRegular:
        return QStringLiteral("指定文件不是普通文件！");
    case CommandStatus::PasswordMismatch:
        return QStringLiteral("两次输入的密码不一致！");
    case CommandStatus::PasswordTooLong:
        return QStringLiteral("密码不能超过4096字节！");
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
    case CommandStatus::DestinationNotRegular:
        return QStringLiteral("保存位置不是普通文件！");
    case CommandStatus::DestinationAppeared:
        return QStringLiteral("目标文件已存在！");
    case CommandStatus::Succeeded:
    case CommandStatus::Cancelled:
    case CommandStatus::Busy:
        break;
    }
    return {};
}

QString successText(CommandKind kind, const QString &fileName)
{
    QString head;
    switch (kind) {
    case CommandKind::Encrypt:
        head = QStringLiteral("创建加密文件“");
        break;
    case CommandKind::Decrypt:
        head = QStringLiteral("创建解密文件“");
        break;
    case CommandKind::Verify:
        head = QStringLiteral("校验加密文件“");
        break;
    }
    return head + fileName + QStringLiteral("”成功！");
}

QString batchItemLabel(qsizetype index, qsizetype count, const QString &fileName)
{
    return QStringLiteral("第 %1/%2 个：%3").arg(index + 1).arg(count).arg(fileName);
}

QString notFinishedText(bool started)
{
    return started ? QStringLiteral("已取消") : QStringLiteral("未处理");
}

QString skippedText() { return QStringLiteral("已跳过"); }

QString batchSummaryText(CommandKind kind, qsizetype succeeded, qsizetype count)
{
    QString verb;
    switch (kind) {
    case CommandKind::Encrypt:
        verb = QStringLiteral("成功加密");
        break;
    case CommandKind::Decrypt:
        verb = QStringLiteral("成功解密");
        break;
    case CommandKind::Verify:
        verb = QStringLiteral("校验通过");
        break;
    }
    return QStringLiteral("%1 %2/%3 个文件。").arg(verb).arg(succeeded).arg(count);
}

QString batchFailuresHeading() { return QStringLiteral("未完成的文件："); }

QString folderAmongFilesText(const QString &folderName)
{
    return QStringLiteral("暂不支持同时处理文件夹“%1”！").arg(folderName);
}

void reportStatus(CommandHost &host, CommandKind kind, CommandStatus status, const QString &fileName)
{
    if (status == CommandStatus::Cancelled || status == CommandStatus::Busy)
        return;
    if (status == CommandStatus::Succeeded)
        host.showMessage(successText(kind, fileName), MessageIcon::Information, kSuccessTitle);
    else
        host.showMessage(errorText(status), MessageIcon::Error, kErrorTitle);
}

} // namespace vardelin::encfile
