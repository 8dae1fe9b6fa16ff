// SPDX-License-Identifier: MIT
#include "ui/several_files.h"

#include "batch/batch_names.h"
#include "batch/batch_runner.h"
#include "batch/file_item_host.h"
#include "encfile/encrypt_command.h"
#include "files/file_kind.h"
#include "ui/command_runner.h"
#include "ui/window_host.h"

#include <QFileInfo>
#include <QSet>

namespace vardelin::ui {

using encfile::CommandStatus;

namespace {

// Adapts the batch runner to the window: each item gets a host of its own, and progress goes to
// the runner's window. It holds only references, so it is built and destroyed inside the run
// lambda, while the password and the set it refers to still exist.
class WindowBatchHost : public batch::BatchHost {
public:
    WindowBatchHost(CommandRunner &runner, const stream::SecretBytes &password, const QSet<QString> &mayReplace)
        : runner_(runner), password_(password), mayReplace_(mayReplace)
    {
    }

    std::unique_ptr<encfile::CommandHost> itemHost(const batch::BatchItem &item) override
    {
        // A fresh copy for each item, since each FileItemHost owns its own SecretBytes. Replacing
        // is allowed only for outputs in mayReplace, which holds the taken names only after
        // ReplaceAll.
        return std::make_unique<batch::FileItemHost>(item, stream::SecretBytes::copyOf(password_.view()),
                                                     mayReplace_.contains(item.output));
    }
    CommandStatus refusalOf(encfile::CommandHost &itemHost) override
    {
        // The cast holds because itemHost() above creates nothing but FileItemHost. An item that
        // has no refusal recorded counts as Cancelled.
        return static_cast<batch::FileItemHost &>(itemHost).refusal().value_or(CommandStatus::Cancelled);
    }
    bool progress(const batch::BatchProgress &progress) override
    {
        // The runner's answer is handed back to runBatch unchanged.
        return runner_.reportBatchProgress(encfile::batchItemLabel(progress.index, progress.count, progress.name),
                                           progress.phase, progress.done, progress.total);
    }

private:
    CommandRunner &runner_;
    const stream::SecretBytes &password_;
    const QSet<QString> &mayReplace_;
};

// The password, confirmed when encrypting; nothing (after the message) when it cannot be used.
std::optional<stream::SecretBytes> confirmedPassword(encfile::CommandKind kind, const QStringList &files,
                                                     WindowHost &host)
{
    // Each failure shows its message first and then yields no password, so the caller only has to
    // return.
    const auto fail = [&host](CommandStatus status) {
        host.showMessage(encfile::errorText(status), encfile::MessageIcon::Error, encfile::kErrorTitle);
        return std::nullopt;
    };
    stream::SecretBytes password = host.password();
    if (!password.isValid())
        return fail(CommandStatus::OutOfMemory);
    // Decrypting takes the password as typed: no confirmation and no length check.
    if (kind != encfile::CommandKind::Encrypt)
        return password;
    encfile::ConfirmationNotes notes;
    for (const QString &file : files)
        if (encfile::isEncryptedFile(file))
            notes.alreadyEncrypted << QFileInfo(file).fileName();
    const std::optional<stream::SecretBytes> again = host.passwordAgain(notes);
    // No value means the confirmation dialog was cancelled, and nothing more is said.
    if (!again)
        return std::nullopt;
    if (!again->isValid())
        return fail(CommandStatus::OutOfMemory);
    if (password.view() != again->view())
        return fail(CommandStatus::PasswordMismatch);
    // The length is checked only after the two entries match, so a mismatch is reported first.
    if (password.size() > encfile::kMaxPasswordBytes)
        return fail(CommandStatus::PasswordTooLong);
    return password;
}

// Lines enough for the box to fit on the screen, and how many more.
QStringList shortened(const QStringList &lines)
{
    constexpr qsizetype kShown = 15;
    QStringList shown = lines.mid(0, kShown);
    // The count is the whole list, not the remainder: 20 lines give the first 15 and then "……等 20
    // 个文件".
    if (lines.size() > kShown)
        shown << QStringLiteral("……等 %1 个文件").arg(lines.size());
    return shown;
}

// How many succeeded, where they are, each file that did not with its own
// text, and the files skipped because their names were taken.
QString account(encfile::CommandKind kind, const QList<batch::BatchItem> &items,
                const QList<batch::ItemOutcome> &outcomes, const QStringList &skipped, const QString &folder,
                bool cancelled)
{
    QStringList failures;
    qsizetype succeeded = 0;
    for (const batch::ItemOutcome &outcome : outcomes) {
        if (outcome.status == CommandStatus::Succeeded) {
            ++succeeded;
            continue;
        }
        const QString why = outcome.status == CommandStatus::Cancelled ? encfile::notFinishedText(outcome.started)
                                                                        : outcome.message;
        // outcome.index points into items as passed in, which is the list after skipped items were
        // taken out.
        failures << QFileInfo(items[outcome.index].input).fileName() + QStringLiteral("：") + why;
    }
    QStringList lines;
    // The total includes the skipped files: with 8 items run, 5 of them succeeding, and 2 skipped,
    // the summary is built from 5 and 10.
    lines << (cancelled ? encfile::batchCancelledText() : QString())
            + encfile::batchSummaryText(kind, succeeded, outcomes.size() + skipped.size());
    if (succeeded > 0)
        lines << encfile::batchWhereText(kind, folder);
    if (!failures.isEmpty())
        lines << encfile::batchFailuresHeading() << shortened(failures);
    if (!skipped.isEmpty()) {
        QStringList names;
        for (const QString &input : skipped)
            names << QFileInfo(input).fileName();
        lines << encfile::batchSkippedHeading() << shortened(names);
    }
    return lines.join(u'\n');
}

} // namespace

void runOnSeveralFiles(encfile::CommandKind kind, const QStringList &files, WindowHost &host, CommandRunner &runner,
                       const stream::KdfCost &cost)
{
    // A second batch while one is running, or an empty list, is ignored without a message.
    if (runner.busy() || files.isEmpty())
        return;
    const std::optional<stream::SecretBytes> password = confirmedPassword(kind, files, host);
    if (!password)
        return;
    // The folder dialog opens at the first file's folder, and cancelling it ends the command
    // silently.
    const std::optional<QString> folder = host.askFolder(QFileInfo(files.constFirst()).absolutePath());
    if (!folder)
        return;

    QList<batch::BatchItem> items = batch::itemsInto(kind, files, *folder);
    QStringList takenNames;
    QSet<QString> taken;
    for (const batch::BatchItem &item : std::as_const(items)) {
        const files::FileKind there = files::kindOfPath(item.output);
        // What is never replaced fails on its own, with its own message.
        if (there == files::FileKind::Regular || there == files::FileKind::LinkToRegular) {
            taken.insert(item.output);
            takenNames << QFileInfo(item.output).fileName();
        }
    }
    QSet<QString> mayReplace;
    QStringList skipped;
    if (!taken.isEmpty()) {
        switch (host.askReplace(takenNames)) {
        case WindowHost::ReplaceAnswer::Cancel:
            return;
        case WindowHost::ReplaceAnswer::ReplaceAll:
            mayReplace = taken;
            break;
        case WindowHost::ReplaceAnswer::Skip:
            // Walking backwards keeps takeAt from shifting the indices still to visit, and prepend
            // keeps the skipped files in their given order: with taken items at 1 and 3, item 3 is
            // removed first, then item 1, and skipped reads 1, 3.
            for (qsizetype i = items.size() - 1; i >= 0; --i)
                if (taken.contains(items[i].output))
                    skipped.prepend(items.takeAt(i).input);
            break;
        }
    }

    QList<batch::ItemOutcome> outcomes;
    // The runner's own host is unused. The lambda reports Succeeded for the batch as a whole, and
    // the status of each item goes into outcomes, which is read right after run() returns.
    runner.run([&](encfile::CommandHost &) {
        WindowBatchHost batchHost(runner, *password, mayReplace);
        outcomes = batch::runBatch(items, batchHost, {kind, cost, batch::defaultParallel()});
        return CommandStatus::Succeeded;
    });
    if (runner.stopping())
        return; // the window is closing: no word follows
    bool cancelled = false, failed = false;
    for (const batch::ItemOutcome &outcome : std::as_const(outcomes)) {
        cancelled = cancelled || outcome.status == CommandStatus::Cancelled;
        // A cancelled item is not counted as a failure, and the Cancelled title below takes
        // precedence over the Error title.
        failed = failed || (outcome.status != CommandStatus::Succeeded && outcome.status != CommandStatus::Cancelled);
    }
    // A cancelled run is never called a success, nor an error of its own.
    const QString text = account(kind, items, outcomes, skipped, *folder, cancelled);
    if (cancelled)
        host.showAccount(text, QMessageBox::Warning, encfile::kCancelledTitle, *folder);
    else if (failed)
        host.showAccount(text, QMessageBox::Critical, encfile::kErrorTitle, *folder);
    else
        host.showAccount(text, QMessageBox::Information, encfile::kSuccessTitle, *folder);
}

} // namespace vardelin::ui
