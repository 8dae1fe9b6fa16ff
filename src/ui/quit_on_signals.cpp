// SPDX-License-Identifier: MIT
#include "ui/quit_on_signals.h"

#include "files/stop_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace vardelin::ui {

void quitOnStopSignals()
{
    const int notifier = files::stopSignalNotifier();
    if (notifier >= 0) {
        // The handler only writes to a pipe; the loop is ended here, on
        // the window's thread, where Qt may be called.
        auto *watch = new QSocketNotifier(notifier, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(watch, &QSocketNotifier::activated, watch, [notifier] {
#ifdef Q_OS_UNIX
            char bytes[64];
            while (::read(notifier, bytes, sizeof bytes) > 0) {
            }
#endif
            QCoreApplication::exit(files::kStoppedBySignal);
        });
    }
    files::stopSignalsWorkStarted();
}

} // namespace vardelin::ui
