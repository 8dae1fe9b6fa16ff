#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>

#include <atomic>
#include <functional>

class QWidget;

namespace vardelin::ui {

class WindowHost;

// Runs one command at a time on a worker thread, so the window keeps
// painting. The command still talks to the window's host, on this thread
// and in the same order; a modal progress dialog shows work that lasts
// longer than half a second and lets the user cancel it.
class CommandRunner : public QObject {
    Q_OBJECT
public:
    using Command = std::function<encfile::CommandStatus(encfile::CommandHost &)>;

    CommandRunner(QWidget &window, WindowHost &host);
    ~CommandRunner() override;

    // Returns when the command has ended; does nothing while another runs.
    // activities name the command's passes over the data, in order.
    encfile::CommandStatus run(const QStringList &activities, const Command &command);
    bool busy() const { return busy_; }
    void setHost(WindowHost &host) { host_ = &host; }
    void setShowDelay(int milliseconds) { showDelayMs_ = milliseconds; }
    QProgressDialog *progressDialog() const { return dialog_; }

public slots:
    void cancel();

private:
    class WorkerHost;
    void refresh();
    void pause();
    template <typename Function>
    auto onUiThread(Function function);

    QWidget &window_;
    WindowHost *host_;
    QPointer<QProgressDialog> dialog_;
    QStringList activities_;
    QElapsedTimer sinceResume_;
    int showDelayMs_ = 500;
    bool busy_ = false;
    bool paused_ = false;
    std::atomic<bool> cancelled_ = false;
    std::atomic<qint64> done_ = 0;
    std::atomic<qint64> total_ = -1;
    std::atomic<int> pass_ = 0; // a pass starts over from zero bytes
};

} // namespace vardelin::ui
