#include "ui/command_runner.h"

#include "ui/window_host.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

#include <type_traits>

namespace vardelin::ui {

namespace {
QString megabytes(qint64 bytes) { return QString::number(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB"); }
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

// The host the worker thread sees: the window's host, reached on the UI thread.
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
    std::optional<QString> askSaveFileName() override
    {
        return runner_.onUiThread([this] {
            runner_.pause();
            const std::optional<QString> chosen = runner_.host_->askSaveFileName();
            runner_.paused_ = false;
            runner_.sinceResume_.restart();
            return chosen;
        });
    }
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override
    {
        runner_.onUiThread([&] {
            runner_.pause();
            runner_.host_->showMessage(text, icon, title);
        });
    }
    bool progress(encfile::ProgressPhase phase, qint64 done, qint64 total) override
    {
        if (phase == encfile::ProgressPhase::DerivingKey)
            total = -1;
        if (total >= 0 && runner_.total_ >= 0 && done < runner_.done_)
            ++runner_.pass_;
        runner_.done_ = done;
        runner_.total_ = total;
        return !runner_.cancelled_;
    }

private:
    CommandRunner &runner_;
};

CommandRunner::CommandRunner(QWidget &window, WindowHost &host) : window_(window), host_(&host) {}

CommandRunner::~CommandRunner() = default;

encfile::CommandStatus CommandRunner::run(const QStringList &activities, const Command &command)
{
    if (busy_)
        return encfile::CommandStatus::Cancelled;
    busy_ = true;
    paused_ = false;
    cancelled_ = false;
    done_ = 0;
    total_ = -1;
    pass_ = 0;
    activities_ = activities;
    sinceResume_.start();

    encfile::CommandStatus status = encfile::CommandStatus::Cancelled;
    WorkerHost workerHost(*this);
    QEventLoop loop;
    QThread *worker = QThread::create([&] { status = command(workerHost); });
    connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, &CommandRunner::refresh);
    tick.start(50);
    worker->start();
    loop.exec();
    worker->wait();
    delete worker;

    tick.stop();
    delete dialog_;
    busy_ = false;
    return status;
}

void CommandRunner::cancel()
{
    cancelled_ = true;
    if (dialog_)
        dialog_->hide();
}

void CommandRunner::pause()
{
    paused_ = true;
    if (dialog_)
        dialog_->hide();
}

void CommandRunner::refresh()
{
    if (paused_ || cancelled_ || sinceResume_.elapsed() < showDelayMs_)
        return;
    if (!dialog_) {
        dialog_ = new QProgressDialog(&window_);
        dialog_->setObjectName(QStringLiteral("进度对话框"));
        dialog_->setWindowTitle(QStringLiteral("Vardelin"));
        dialog_->setCancelButtonText(QStringLiteral("取消"));
        dialog_->setWindowModality(Qt::WindowModal);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->setMinimumDuration(0);
        dialog_->setMinimumWidth(320);
        connect(dialog_, &QProgressDialog::canceled, this, &CommandRunner::cancel);
    }
    const qint64 total = total_;
    const qint64 done = done_;
    if (total < 0) {
        dialog_->setLabelText(QStringLiteral("正在由密码生成密钥…"));
        dialog_->setRange(0, 0); // busy indicator
    } else {
        const QString activity = activities_.value(std::min<int>(pass_, int(activities_.size()) - 1));
        dialog_->setLabelText(activity + QStringLiteral("  ") + megabytes(done) + QStringLiteral(" / ") + megabytes(total));
        dialog_->setRange(0, 1000);
        dialog_->setValue(total == 0 ? 1000 : int(done * 1000 / total));
    }
    if (!dialog_->isVisible())
        dialog_->show();
}

} // namespace vardelin::ui
