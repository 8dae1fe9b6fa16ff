// SPDX-License-Identifier: MIT
// In-process timing for bench/run-benchmark, for what only the window can
// show. Both commands run through the window's own classes (the main
// window, its command runner with the worker thread and the progress
// timer, its host), with the dialogs answered at once:
//
//   vardelin-bench window-encrypt PASSWORD_FILE IN OUT
//       the save dialog answers OUT, the password is confirmed
//   vardelin-bench window-decrypt PASSWORD_FILE ENCRYPTED OUT
//       every check, then the save dialog answers OUT, then the writing pass
//
// Each prints "<after the last dialog s> <whole s>", both up to the
// success message, and exits non-zero (printing no time) unless the
// command succeeded.
//
//   vardelin-bench kdf-memory
//       prints the key derivation's memory at the default strength, in KiB
#include "stream/key_derivation.h"
#include "ui/main_window.h"
#include "ui/window_host.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <chrono>
#include <cstdio>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The window's host with each dialog answered the moment it would open.
class AnsweringHost : public vardelin::ui::WindowHost {
public:
    AnsweringHost(vardelin::ui::MainWindow &window, QString destination, QString password)
        : WindowHost(window, *window.fileNameBox(), *window.passwordBox()), destination_(std::move(destination)),
          password_(std::move(password))
    {
    }
    ~AnsweringHost() override { password_.fill(QChar(0)); }

    Clock::time_point lastDialogClosed{}, messageShown{};
    std::optional<QMessageBox::Icon> icon;
    QString messageText;

protected:
    std::optional<QString> runFileDialog(QFileDialog &) override
    {
        lastDialogClosed = Clock::now();
        return destination_;
    }
    bool runPasswordDialog(QDialog &dialog) override
    {
        auto *box = dialog.findChild<QLineEdit *>(QStringLiteral("确认密码编辑框"));
        if (!box)
            return false;
        box->setText(password_);
        lastDialogClosed = Clock::now();
        return true;
    }
    void runMessageBox(QMessageBox &box) override
    {
        messageShown = Clock::now();
        icon = box.icon();
        messageText = box.text();
    }

private:
    QString destination_;
    QString password_;
};

// The password file's text up to its first line break, as vardelin-cli reads it.
std::optional<QString> readPassword(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray text = file.read(4096 + 2);
    qsizetype end = text.indexOf('\n');
    if (end < 0)
        end = text.size();
    if (end > 0 && text[end - 1] == '\r')
        --end;
    QString password = QString::fromUtf8(text.constData(), end);
    text.fill('\0');
    return password;
}

int usage()
{
    std::fputs("usage: vardelin-bench window-encrypt PASSWORD_FILE IN OUT\n"
               "       vardelin-bench window-decrypt PASSWORD_FILE ENCRYPTED OUT\n"
               "       vardelin-bench kdf-memory\n",
               stderr);
    return 64;
}

} // namespace

int main(int argc, char *argv[])
{
    // No display is needed: the window is drawn off screen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args[1] == QLatin1String("kdf-memory")) {
        std::printf("%u\n", vardelin::stream::KdfCost::moderate().memLimitKiB);
        return 0;
    }
    const bool encrypting = args.size() == 5 && args[1] == QLatin1String("window-encrypt");
    if (!encrypting && (args.size() != 5 || args[1] != QLatin1String("window-decrypt")))
        return usage();
    const std::optional<QString> password = readPassword(args[2]);
    if (!password || password->isEmpty()) {
        std::fputs("vardelin-bench: cannot read the password file\n", stderr);
        return 66;
    }

    vardelin::ui::MainWindow window;
    auto owned = std::make_unique<AnsweringHost>(window, args[4], *password);
    AnsweringHost &host = *owned;
    window.setHost(std::move(owned));
    window.fileNameBox()->setText(args[3]);
    window.passwordBox()->setText(*password);
    window.show();

    const Clock::time_point start = Clock::now();
    if (encrypting)
        window.encrypt();
    else
        window.decrypt();
    // The runner has returned: the command ended and its message was shown.
    if (host.icon != QMessageBox::Information) {
        std::fprintf(stderr, "vardelin-bench: %s failed: %s\n", encrypting ? "encrypt" : "decrypt",
                     host.icon ? qPrintable(host.messageText) : "no message shown");
        return 1;
    }
    std::printf("%.6f %.6f\n", seconds(host.lastDialogClosed, host.messageShown), seconds(start, host.messageShown));
    return 0;
}
