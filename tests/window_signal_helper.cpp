// SPDX-License-Identifier: MIT
// The window restoring a folder, as a program of its own so that a test can
// signal it: the real MainWindow and its stop-signal handling, with the
// dialogs answered from the command line (offscreen).
// Usage: window_signal_helper SEALED PASSWORD RESTORED_FOLDER
// Exits with the window's status: 0 once the restore has ended by itself.
#include "files/stop_signals.h"
#include "ui/main_window.h"
#include "ui/quit_on_signals.h"
#include "ui_test_support.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    using namespace vardelin;
    files::installStopSignals();
    if (argc != 4)
        return 2;
    QApplication app(argc, argv);
    ui::MainWindow window;
    auto host = std::make_unique<test::SeamHost>(window, *window.fileNameBox(), *window.passwordBox());
    host->fileAnswers = {QString::fromLocal8Bit(argv[3])};
    window.setHost(std::move(host));
    window.fileNameBox()->setText(QString::fromLocal8Bit(argv[1]));
    window.passwordBox()->setText(QString::fromLocal8Bit(argv[2]));
    window.show();
    ui::quitOnStopSignals();
    QTimer::singleShot(0, &window, [&window] {
        window.decrypt();
        // A signal has already ended the loops with its own status.
        if (!files::stopSignalled())
            QCoreApplication::exit(0);
    });
    return app.exec();
}
