#pragma once

#include "cli/progress_line.h"
#include "encfile/command_host.h"

#include <atomic>

namespace vardelin::cli {

// Hosts a command on the command line: IN is the file name, OUT takes the
// place of the save dialog, messages go to standard error.
class CliHost : public encfile::CommandHost {
public:
    CliHost(QString input, QString output, QString password, bool force);
    ~CliHost() override;

    QString fileNameText() override { return input_; }
    stream::SecretBytes password() override { return stream::SecretBytes::fromUtf8(password_); }
    std::optional<QString> askSaveFileName() override;
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override;
    // Draws the progress line when standard error is a terminal; false once interrupted.
    bool progress(encfile::ProgressPhase phase, qint64 done, qint64 total) override;

    // Set from a signal handler (Ctrl-C): the command stops and keeps nothing.
    static std::atomic<bool> interrupted;

    // True when OUT exists and --force was not given.
    bool outputRefused() const;

private:
    QString input_;
    QString output_;
    QString password_;
    bool force_;
    bool showProgress_;
    ProgressLine progressLine_;
};

} // namespace vardelin::cli
