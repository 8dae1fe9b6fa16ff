// SPDX-License-Identifier: MIT
#include "encfile/messages.h"

#include <QStringList>

namespace vardelin::encfile {

// The two not-regular statuses share one text. Succeeded, Cancelled, Busy and any unlisted value
// fall through to an empty string.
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
    // A folder's restore.
    case CommandStatus::FolderArchiveRefused:
        return QStringLiteral("文件完好，但其中的文件夹含有不允许的条目，未恢复！");
    case CommandStatus::FolderEntriesRefused:
        return QStringLiteral("文件夹中有无法加密的项目！");
    case CommandStatus::FolderChanged:
        return QStringLiteral("文件夹在加密过程中被修改！");
    case CommandStatus::DestinationInsideFolder:
        return QStringLiteral("加密文件不能保存在要加密的文件夹中！");
    // These statuses carry no error message. reportStatus returns before reaching here for
    // Cancelled and Busy.
    case CommandStatus::Succeeded:
    case CommandStatus::Cancelled:
    case CommandStatus::Busy:
        break;
    }
    return {};
}

// The lead-in is picked by kind, and the file name is wrapped in Chinese quotation marks. A kind
// outside the switch leaves the lead-in empty.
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
    case CommandKind::RestoreFolder:
        head = QStringLiteral("恢复文件夹“");
        break;
    }
    return head + fileName + QStringLiteral("”成功！");
}

QString folderExistsText(const QString &folderName)
{
    return QStringLiteral("文件夹“") + folderName + QStringLiteral("”已存在，请换一个名称！");
}

// index counts from 0 and is shown from 1. For example, index 0 of 3 for a.txt gives "第 1/3
// 个：a.txt".
QString batchItemLabel(qsizetype index, qsizetype count, const QString &fileName)
{
    return QStringLiteral("第 %1/%2 个：%3").arg(index + 1).arg(count).arg(fileName);
}

// started separates a file cancelled part way through from one the run never reached.
QString notFinishedText(bool started)
{
    return started ? QStringLiteral("已取消") : QStringLiteral("未处理");
}


// Decrypt and RestoreFolder share the decrypted verb. For example, 2 successes of 5 gives the verb
// followed by "2/5 个文件。".
QString batchSummaryText(CommandKind kind, qsizetype succeeded, qsizetype count)
{
    QString verb;
    switch (kind) {
    case CommandKind::Encrypt:
        verb = QStringLiteral("成功加密");
        break;
    case CommandKind::Decrypt:
    case CommandKind::RestoreFolder:
        verb = QStringLiteral("成功解密");
        break;
    case CommandKind::Verify:
        verb = QStringLiteral("校验通过");
        break;
    }
    return QStringLiteral("%1 %2/%3 个文件。").arg(verb).arg(succeeded).arg(count);
}

QString batchFailuresHeading() { return QStringLiteral("未完成的文件："); }

// Every kind other than Encrypt gets the decrypted-files wording.
QString batchWhereText(CommandKind kind, const QString &folder)
{
    return (kind == CommandKind::Encrypt ? QStringLiteral("加密后的文件保存在“") : QStringLiteral("解密后的文件保存在“"))
        + folder + QStringLiteral("”。");
}

QString batchSkippedHeading() { return QStringLiteral("已跳过的文件（同名文件已存在，未替换）："); }

QString batchCancelledText() { return QStringLiteral("已取消。"); }

// The DestinationAppeared error text comes first, so this message opens the same way as the
// ordinary taken-name message and then names the earlier output.
QString earlierOutputText(const QString &earlierOutput)
{
    return errorText(CommandStatus::DestinationAppeared) + QStringLiteral("它就是本次先保存的“") + earlierOutput
        + QStringLiteral("”：这里的文件系统把两个名字当作同一个文件。它没有被覆盖。");
}

void reportStatus(CommandHost &host, CommandKind kind, CommandStatus status, const QString &fileName,
                  const QString &oldFileAt, const QString &details)
{
    // Cancelled and Busy end silently, with no dialog.
    if (status == CommandStatus::Cancelled || status == CommandStatus::Busy)
        return;
    const bool succeeded = status == CommandStatus::Succeeded;
    // For a folder restore, a taken name gets the folder-specific text naming it, instead of the
    // generic file-exists text.
    QString text = succeeded ? successText(kind, fileName)
        : kind == CommandKind::RestoreFolder && status == CommandStatus::DestinationAppeared
        ? folderExistsText(fileName)
        : errorText(status);
    // The appended sentence depends on the outcome. On success, the replaced file could not be
    // deleted; on failure, it could not be put back. Either way, it names where the file now is.
    if (!oldFileAt.isEmpty())
        text += (succeeded ? QStringLiteral("被替换的原文件未能删除，现在名为“") : QStringLiteral("原文件未能放回原处，现在名为“"))
            + oldFileAt + QStringLiteral("”。");
    // Details always come after the main text and any old-file sentence, starting on a new line.
    if (!details.isEmpty())
        text += u'\n' + details;
    // The icon and title follow the same success test as the text.
    host.showMessage(text, succeeded ? MessageIcon::Information : MessageIcon::Error,
                     succeeded ? kSuccessTitle : kErrorTitle);
}

// A value outside the switch yields an empty reason.
QString refusalText(archive::Refusal refusal)
{
    switch (refusal) {
    case archive::Refusal::Special:
        return QStringLiteral("特殊文件");
    case archive::Refusal::Unreadable:
        return QStringLiteral("无法读取");
    case archive::Refusal::NotUtf8:
        return QStringLiteral("名称不是UTF-8编码");
    }
    return {};
}

// listed may hold fewer entries than count. With 3 listed of 10, the result is three lines plus a
// "……共10项" total. An empty list with count 0 gives an empty string.
QString refusedEntriesText(const std::vector<archive::RefusedEntry> &listed, qint64 count)
{
    QStringList lines;
    for (const archive::RefusedEntry &entry : listed) {
        // A name that is not UTF-8 is shown with its odd bytes replaced.
        lines << QString::fromUtf8(entry.path) + QStringLiteral("（") + refusalText(entry.refusal) + QStringLiteral("）");
    }
    // The total line appears only when some entries went unlisted, so a complete list has no
    // total.
    if (count > qint64(listed.size()))
        lines << QStringLiteral("……共%1项").arg(count);
    return lines.join(u'\n');
}

} // namespace vardelin::encfile
