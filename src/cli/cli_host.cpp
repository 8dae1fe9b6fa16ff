// SPDX-License-Identifier: MIT
#include "cli/cli_host.h"

#include "cli/interrupt.h"
#include "cli/terminal.h"
#include "files/file_kind.h"

#include <QStringList>
#include <QTextStream>

namespace vardelin::cli {

using encfile::CommandStatus;
using files::FileKind;

CliHost::CliHost(QString input, QString output, stream::SecretBytes password, bool force)
    : input_(std::move(input)), output_(std::move(output)), password_(std::move(password)), force_(force),
      showProgress_(stderrIsTerminal())
{
}

bool CliHost::progress(encfile::ProgressPhase phase, qint64 done, qint64 total)
{
    if (stopRequested()) {
        progressLine_.clear();
        return false;
    }
    if (showProgress_)
        progressLine_.update(done, phase == encfile::ProgressPhase::DerivingKey ? -1 : total);
    return true;
}

std::optional<CommandStatus> CliHost::destinationRefusal(const QString &output, bool force, bool mayBeFolder)
{
    const FileKind kind = files::kindOfPath(output);
    if (mayBeFolder && (kind == FileKind::Other || kind == FileKind::DanglingLink))
        return CommandStatus::DestinationAppeared;
    if (!files::isWritableDestination(kind))
        return CommandStatus::DestinationNotRegular;
    if (kind != FileKind::Missing && !force)
        return CommandStatus::DestinationAppeared;
    return std::nullopt;
}

std::optional<QString> CliHost::askSaveFileName()
{
    // Checked again: OUT was free before the password was asked, but a file
    // may have appeared since, and a command takes an existing destination
    // as one the user agreed to replace.
    refusal_ = destinationRefusal(output_, force_);
    if (refusal_)
        return std::nullopt;
    return output_;
}

files::Consent CliHost::agreedToReplace(const QString &chosen)
{
    return force_ ? files::Consent::toFileAt(chosen) : files::Consent();
}

std::optional<QString> CliHost::askFolderDestination(const QString &)
{
    // The folder's own checks are the staging folder's: it must be new.
    madeFolder_ = true;
    return output_;
}

void CliHost::folderRuleBroken(const QString &rule, const QString &entry)
{
    progressLine_.clear();
    QTextStream(stderr) << "vardelin-cli: " << printable(entry.isEmpty() ? QStringLiteral("the archive") : entry)
                        << ": refused (" << rule << ")" << Qt::endl;
}

void CliHost::showMessage(const QString &text, encfile::MessageIcon, const QString &)
{
    progressLine_.clear();
    // Line by line: a message may list entries, one a line.
    QTextStream out(stderr);
    for (const QString &line : text.split(u'\n'))
        out << printable(line) << '\n';
    out.flush();
}

QString printable(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            shown += QStringLiteral("\\x") + QString::number(code, 16).toUpper().rightJustified(2, u'0');
        else
            shown += c;
    }
    return shown;
}

} // namespace vardelin::cli
