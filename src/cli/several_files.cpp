// SPDX-License-Identifier: MIT
#include "cli/several_files.h"

#include "batch/batch_names.h"
#include "batch/batch_runner.h"
#include "cli/cli_host.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/terminal.h"

#include <QFileInfo>
#include <QTextStream>

namespace vardelin::cli {

using encfile::CommandStatus;

namespace {

// Runs each batch item through its own CliHost with a copy of the one password, prints one line as
// each item ends, and records whether a stop request cut the batch short.
class SeveralFilesHost : public batch::BatchHost {
public:
    SeveralFilesHost(const QStringList &inputs, stream::SecretBytes password, bool force)
        : inputs_(inputs), password_(std::move(password)), force_(force), showProgress_(stderrIsTerminal())
    {
    }

    std::unique_ptr<encfile::CommandHost> itemHost(const batch::BatchItem &item) override
    {
        // The same host as for one file: it answers for the destination the same way.
        return std::make_unique<CliHost>(item.input, item.output, stream::SecretBytes::copyOf(password_.view()), force_);
    }
    CommandStatus refusalOf(encfile::CommandHost &itemHost) override
    {
        // The cast holds because itemHost() makes every item host a CliHost; when no refusal was
        // recorded, the item counts as cancelled.
        const auto refusal = static_cast<CliHost &>(itemHost).refusal();
        return refusal.value_or(CommandStatus::Cancelled);
    }
    bool progress(const batch::BatchProgress &progress) override
    {
        // Returning false asks the batch to stop; the progress line is erased first so that later
        // messages start on a clean line.
        if (stopRequested()) {
            interrupted_ = true;
            line_.clear();
            return false;
        }
        // Progress is drawn only when standard error is a terminal.
        if (showProgress_)
            line_.update(progress.done, progress.total,
                         encfile::batchItemLabel(progress.index, progress.count, printable(progress.name)));
        return true;
    }
    void itemEnded(const batch::ItemOutcome &outcome) override
    {
        line_.clear();
        QTextStream err(stderr);
        const QString name = printable(inputs_.at(outcome.index));
        // A success prints its own message with no name before it; a cancelled item tells how far
        // it got.
        if (outcome.status == CommandStatus::Succeeded)
            err << printable(outcome.message) << Qt::endl;
        else if (outcome.status == CommandStatus::Cancelled)
            err << name << ": " << encfile::notFinishedText(outcome.started) << Qt::endl;
        else
            err << name << ": " << printable(outcome.message) << Qt::endl;
    }

    bool interrupted() const { return interrupted_; }

private:
    // This is a reference, so the list given to the constructor must outlive the host;
    // runSeveralFiles's inputs do.
    const QStringList &inputs_;
    bool interrupted_ = false;
    stream::SecretBytes password_;
    bool force_;
    bool showProgress_;
    ProgressLine line_;
};

} // namespace

bool isExistingFolder(const QString &path) { return QFileInfo(path).isDir(); }

int runSeveralFiles(encfile::CommandKind kind, const QStringList &inputs, const QString &folder,
                    stream::SecretBytes password, bool force, const stream::KdfCost &cost)
{
    SeveralFilesHost host(inputs, std::move(password), force);
    const QList<batch::ItemOutcome> outcomes = batch::runBatch(batch::itemsInto(kind, inputs, folder), host,
                                                               {kind, cost, batch::defaultParallel()});
    qsizetype succeeded = 0;
    int status = kExitOk;
    // A stop request arriving after runBatch returns also counts as an interruption.
    bool interrupted = host.interrupted() || stopRequested();
    // Only the first failure sets the status, and an interruption overrides it. Example:
    // Succeeded, WrongPassword, Cancelled gives 1 succeeded and returns kExitInterrupted.
    for (const batch::ItemOutcome &outcome : outcomes) {
        if (outcome.status == CommandStatus::Succeeded)
            ++succeeded;
        else if (outcome.status == CommandStatus::Cancelled)
            interrupted = true;
        else if (status == kExitOk)
            status = exitCodeFor(outcome.status);
    }
    // The summary is printed in every case, interrupted or not.
    QTextStream(stderr) << encfile::batchSummaryText(kind, succeeded, outcomes.size()) << Qt::endl;
    if (interrupted)
        return kExitInterrupted;
    return status;
}

} // namespace vardelin::cli
