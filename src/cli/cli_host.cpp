#include "cli/cli_host.h"

#include "cli/terminal.h"

#include <QFileInfo>
#include <QTextStream>

namespace vardelin::cli {

CliHost::CliHost(QString input, QString output, QString password, bool force)
    : input_(std::move(input)), output_(std::move(output)), password_(std::move(password)), force_(force),
      showProgress_(stderrIsTerminal())
{
}

std::atomic<bool> CliHost::interrupted = false;

bool CliHost::progress(encfile::ProgressPhase phase, qint64 done, qint64 total)
{
    if (interrupted) {
        progressLine_.clear();
        return false;
    }
    if (showProgress_)
        progressLine_.update(done, phase == encfile::ProgressPhase::DerivingKey ? -1 : total);
    return true;
}

CliHost::~CliHost() { password_.fill(QChar(u'\0')); }

bool CliHost::outputRefused() const { return !force_ && QFileInfo::exists(output_); }

std::optional<QString> CliHost::askSaveFileName()
{
    if (outputRefused())
        return std::nullopt;
    return output_;
}

void CliHost::showMessage(const QString &text, encfile::MessageIcon, const QString &)
{
    progressLine_.clear();
    QTextStream(stderr) << text << Qt::endl;
}

} // namespace vardelin::cli
