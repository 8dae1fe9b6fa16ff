// SPDX-License-Identifier: MIT
#pragma once

#include "cli/progress_line.h"
#include "encfile/command_host.h"
#include "encfile/command_status.h"

#include <optional>

namespace vardelin::cli {

// Hosts a command on the command line: IN is the file name, OUT takes the
// place of the save dialog, messages go to standard error.
class CliHost : public encfile::CommandHost {
public:
    CliHost(QString input, QString output, stream::SecretBytes password, bool force);

    QString fileNameText() override { return input_; }
    // A guarded copy each time: the command owns and wipes what it gets.
    stream::SecretBytes password() override { return stream::SecretBytes::copyOf(password_.view()); }
    std::optional<QString> askSaveFileName() override;
    // Without --force: nothing there. With it: the file there now, held.
    files::Consent agreedToReplace(const QString &chosen) override;
    std::optional<QString> askFolderDestination(const QString &suggested) override;
    bool archiveAsFile() const override { return archiveAsFile_; }
    void setArchiveAsFile(bool archiveAsFile) { archiveAsFile_ = archiveAsFile; }
    // True once OUT was taken as a folder to restore.
    bool madeFolder() const { return madeFolder_; }
    void folderRuleBroken(const QString &rule, const QString &entry) override;
    bool destinationKnownBeforehand() const override { return true; }
    bool mayReplaceAnyFile() const override { return force_; }
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override;
    // --skip-unreadable answers the question; without it, they are refused.
    encfile::SkipAnswer askSkipEntries(const QString &) override
    {
        return skipUnstorable_ ? encfile::SkipAnswer::Skip : encfile::SkipAnswer::Refuse;
    }
    void setSkipUnstorable(bool skip) { skipUnstorable_ = skip; }
    // Draws the progress line when standard error is a terminal; false once interrupted.
    bool progress(encfile::ProgressPhase phase, qint64 done, qint64 total) override;

    // Why OUT may not be written, if it may not: DestinationNotRegular for a
    // dangling link, directory, device, FIFO or socket (with or without
    // --force), DestinationAppeared for an existing file without --force.
    // Where OUT may become a folder, an existing folder is DestinationAppeared.
    static std::optional<encfile::CommandStatus> destinationRefusal(const QString &output, bool force,
                                                                    bool mayBeFolder = false);

    // Set when askSaveFileName() refused OUT: the command then ends as
    // cancelled, and this says why.
    std::optional<encfile::CommandStatus> refusal() const { return refusal_; }

private:
    QString input_;
    QString output_;
    stream::SecretBytes password_;
    bool force_;
    bool archiveAsFile_ = false;
    bool madeFolder_ = false;
    bool skipUnstorable_ = false;
    bool showProgress_;
    ProgressLine progressLine_;
    std::optional<encfile::CommandStatus> refusal_;
};

// The text with control characters shown as \xNN, so a file name cannot
// move the cursor or retitle the terminal.
QString printable(const QString &text);

} // namespace vardelin::cli
