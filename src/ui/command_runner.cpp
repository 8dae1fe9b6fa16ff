// SPDX-License-Identifier: MIT
#include "ui/command_runner.h"

#include "encfile/worker_thread.h"
#include "files/stop_signals.h"
#include "ui/progress_window.h"
#include "ui/window_host.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <type_traits>

namespace vardelin::ui {

namespace {
// Binary units, as the page and the guides count them.
QString mebibytes(qint64 bytes) { return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB"); }
} // namespace

template <typename Function>
auto CommandRunner::onUiThread(Function function)
{
    if constexpr (std::is_void_v<decltype(function())>) {
        QMetaObject::invokeMethod(this, function, Qt::BlockingQueuedConnection);
    } else {
        decltype(function()) result{};
        QMetaObject::invokeMethod(this, [&] { result = function(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

// The host the worker thread sees: the window's host, reached on the UI
// thread. Once the runner stops, every question is answered "cancel"
// without a dialog, also one whose dialog was open when it stopped.
class CommandRunner::WorkerHost : public encfile::CommandHost {
public:
    explicit WorkerHost(CommandRunner &runner) : runner_(runner) {}

    QString fileNameText() override
    {
        return runner_.onUiThread([this] { return runner_.host_->fileNameText(); });
    }
    stream::SecretBytes password() override
    {
        return runner_.onUiThread([this] { return runner_.host_->password(); });
    }
    std::optional<stream::SecretBytes> passwordAgain(const encfile::ConfirmationNotes &notes) override
    {
        return runner_.onUiThread([&] { return ask([&] { return runner_.host_->passwordAgain(notes); }); });
    }
    std::optional<QString> askSaveFileName() override
    {
        return runner_.onUiThread([this] { return ask([this] { return runner_.host_->askSaveFileName(); }); });
    }
    files::Consent agreedToReplace(const QString &chosen) override
    {
        return runner_.onUiThread([&] { return runner_.host_->agreedToReplace(chosen); });
    }
    std::optional<QString> askFolderDestination(const QString &suggested) override
    {
        return runner_.onUiThread(
            [&] { return ask([&] { return runner_.host_->askFolderDestination(suggested); }); });
    }
    bool restoreArchiveInstead() override
    {
        return runner_.onUiThread([this] {
            return ask([this] { return std::optional<bool>(runner_.host_->restoreArchiveInstead()); }).value_or(false);
        });
    }
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override
    {
        runner_.onUiThread([&] {
            if (runner_.stopRequested())
                return;
            runner_.pause();
            runner_.host_->showMessage(text, icon, title);
        });
    }
    bool progress(encfile::ProgressPhase phase, qint64 done, qint64 total) override
    {
        {
            const std::lock_guard lock(runner_.progressMutex_);
            runner_.progress_.phase = phase;
            runner_.progress_.done = done;
            runner_.progress_.total = total;
            runner_.progress_.reported = true;
        }
        // A stop signal is seen here at once, not only once the window's
        // thread has read the notifier: under load the work could finish first.
        return !runner_.cancelled_ && !files::stopSignalled();
    }
    void progressItem(const QString &name) override
    {
        const std::lock_guard lock(runner_.progressMutex_);
        runner_.progress_.item = name;
    }
    encfile::SkipAnswer askSkipEntries(const QString &list) override
    {
        return runner_.onUiThread([&] {
            if (runner_.stopRequested())
                return encfile::SkipAnswer::Cancel;
            runner_.pause();
            const encfile::SkipAnswer answer = runner_.host_->askSkipEntries(list);
            runner_.resume();
            return runner_.stopRequested() ? encfile::SkipAnswer::Cancel : answer;
        });
    }

private:
    // A dialog that answers with something or nothing; the progress dialog
    // stays hidden while it is open.
    template <typename Dialog>
    auto ask(Dialog dialog) -> decltype(dialog())
    {
        if (runner_.stopRequested())
            return std::nullopt;
        runner_.pause();
        auto answer = dialog();
        runner_.resume();
        if (runner_.stopRequested())
            return std::nullopt;
        return answer;
    }

    CommandRunner &runner_;
};

CommandRunner::CommandRunner(QWidget &window, WindowHost &host) : window_(window), host_(&host) {}

CommandRunner::~CommandRunner() = default;

QString CommandRunner::phaseText(encfile::ProgressPhase phase)
{
    switch (phase) {
    case encfile::ProgressPhase::DerivingKey:
        return QStringLiteral("正在由密码生成密钥…");
    case encfile::ProgressPhase::Digesting:
        return QStringLiteral("正在计算摘要…");
    case encfile::ProgressPhase::Encrypting:
        return QStringLiteral("正在加密…");
    case encfile::ProgressPhase::Checking:
        return QStringLiteral("正在校验…");
    case encfile::ProgressPhase::Writing:
        return QStringLiteral("正在解密…");
    }
    return {};
}

bool CommandRunner::reportBatchProgress(const QString &label, encfile::ProgressPhase phase, qint64 done, qint64 total)
{
    {
        const std::lock_guard lock(progressMutex_);
        progress_.phase = phase;
        progress_.done = done;
        progress_.total = total;
        progress_.reported = true;
        progress_.label = label;
    }
    return !cancelled_ && !files::stopSignalled();
}

encfile::CommandStatus CommandRunner::run(const Command &command)
{
    if (busy_)
        return encfile::CommandStatus::Busy;
    busy_ = true;
    paused_ = false;
    stopping_ = false;
    cancelled_ = false;
    {
        const std::lock_guard lock(progressMutex_);
        progress_ = {};
    }
    sinceResume_.start();

    encfile::CommandStatus status = encfile::CommandStatus::Cancelled;
    ended_ = false;
    WorkerHost workerHost(*this);
    QEventLoop loop;
    const std::unique_ptr<QThread> worker(QThread::create([&] {
        status = command(workerHost);
        encfile::releaseWorkerThreadState();
        ended_ = true;
        // Wakes this thread wherever it waits: in the loop or in processEvents below.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    }));
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, &CommandRunner::refresh);
    tick.start(50);
    worker->start();
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
    if (!ended_) {
        // The loop ended before the worker: the program is quitting, and from
        // now on every event loop returns at once without handling events.
        // The worker may be waiting on this thread, so keep handling its
        // requests (each now answered "cancel") until it has ended.
        stop();
        while (!ended_)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    worker->wait();

    tick.stop();
    delete dialog_;
    busy_ = false;
    emit finished();
    return status;
}

void CommandRunner::cancel()
{
    cancelled_ = true;
    if (dialog_)
        dialog_->hide();
}

void CommandRunner::stop()
{
    if (!busy_)
        return;
    stopping_ = true;
    cancel();
    host_->dismissDialog();
}

bool CommandRunner::stopRequested()
{
    // QCoreApplication::exit() has ended the loop run() waits in, while the
    // handler of a request may still be running inside it.
    if (!stopping_ && loop_ && !loop_->isRunning() && !ended_)
        stop();
    return stopping_;
}

void CommandRunner::pause()
{
    paused_ = true;
    if (dialog_)
        dialog_->hide();
}

void CommandRunner::resume()
{
    paused_ = false;
    sinceResume_.restart();
}

void CommandRunner::refresh()
{
    if (stopRequested())
        return;
    if (paused_ || cancelled_ || sinceResume_.elapsed() < showDelayMs_)
        return;
    Progress now;
    {
        const std::lock_guard lock(progressMutex_);
        now = progress_;
    }
    if (!now.reported)
        return; // nothing to name yet
    if (!dialog_) {
        dialog_ = new ProgressWindow(&window_);
        connect(dialog_, &ProgressWindow::canceled, this, &CommandRunner::cancel);
    }
    const QString activity = phaseText(now.phase);
    if (!now.label.isEmpty()) {
        // The bytes and key derivations of every file, in one range.
        dialog_->setLabelText(now.label + u'\n' + activity);
        dialog_->setRange(0, 1000);
        dialog_->setValue(now.total <= 0 ? 1000 : int(std::clamp<qint64>(now.done, 0, now.total) * 1000 / now.total));
    } else if (now.phase == encfile::ProgressPhase::DerivingKey) {
        dialog_->setLabelText(activity);
        dialog_->setRange(0, 0); // busy indicator: the derivation reports no bytes
    } else {
        const qint64 total = std::max<qint64>(now.total, 0);
        const qint64 done = std::clamp<qint64>(now.done, 0, total);
        QString label = activity + QStringLiteral("  ") + mebibytes(done) + QStringLiteral(" / ") + mebibytes(total);
        if (!now.item.isEmpty())
            label += u'\n' + now.item; // a folder's entry being stored
        dialog_->setLabelText(label);
        dialog_->setRange(0, 1000);
        dialog_->setValue(total == 0 ? 1000 : int(done * 1000 / total));
    }
    if (!dialog_->isVisible())
        dialog_->show();
}

} // namespace vardelin::ui
