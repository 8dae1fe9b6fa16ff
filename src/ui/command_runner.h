// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "ui/progress_window.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <mutex>

class QEventLoop;
class QWidget;

namespace vardelin::ui {

class WindowHost;

// Runs one command at a time on a worker thread, so the window keeps
// painting. The command still talks to the window's host, on this thread
// and in the same order; a modal progress window shows work that lasts
// longer than half a second, names what the command is doing, and lets the
// user cancel it. It is hidden whenever one of the host's dialogs is open.
class CommandRunner : public QObject {
    Q_OBJECT
public:
    using Command = std::function<encfile::CommandStatus(encfile::CommandHost &)>;

    CommandRunner(QWidget &window, WindowHost &host);
    ~CommandRunner() override;

    // Returns when the command has ended, also when the program is quitting;
    // returns Busy at once while another command runs.
    encfile::CommandStatus run(const Command &command);
    bool busy() const { return busy_; }
    // True once the running command has been told to stop for good.
    bool stopping() const { return stopping_; }
    void setHost(WindowHost &host) { host_ = &host; }
    void setShowDelay(int milliseconds) { showDelayMs_ = milliseconds; }
    ProgressWindow *progressDialog() const { return dialog_; }

    // The label the progress window shows for a phase.
    static QString phaseText(encfile::ProgressPhase phase);
    // Several files: one progress over them all, with a label naming the
    // file. From the worker thread; false once the user has cancelled.
    bool reportBatchProgress(const QString &label, encfile::ProgressPhase phase, qint64 done, qint64 total);

signals:
    // run() is about to return.
    void finished();

public slots:
    // The user cancelled: the command stops at its next progress report.
    void cancel();
    // The window is closing or the program quitting: the command is cancelled
    // and every further question it asks is answered "cancel", unseen.
    void stop();

private:
    class WorkerHost;
    struct Progress {
        encfile::ProgressPhase phase = encfile::ProgressPhase::DerivingKey;
        qint64 done = 0;
        qint64 total = 0;
        bool reported = false;
        QString item; // the entry being stored, when there are several
        QString label; // several files: names the file
    };
    void refresh();
    bool stopRequested();
    void pause();
    void resume();
    template <typename Function>
    auto onUiThread(Function function);

    QWidget &window_;
    WindowHost *host_;
    QPointer<ProgressWindow> dialog_;
    QElapsedTimer sinceResume_;
    int showDelayMs_ = 500;
    bool busy_ = false;
    bool paused_ = false;
    bool stopping_ = false; // read and written on the window's thread only
    std::atomic<bool> cancelled_ = false;
    std::atomic<bool> ended_ = false; // the worker has returned from the command
    QEventLoop *loop_ = nullptr;      // where run() waits, while it does
    std::mutex progressMutex_;
    Progress progress_;
};

} // namespace vardelin::ui
