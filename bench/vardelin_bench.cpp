// SPDX-License-Identifier: MIT
// In-process timing for bench/run-benchmark, for what only the commands can
// show: the window's decrypt, whose writing pass runs after the save dialog.
//
//   vardelin-bench window-decrypt PASSWORD_FILE ENCRYPTED OUT
//       decrypts as the window does (every check, then the save dialog, then
//       the writing pass) and prints "<writing pass s> <whole s>"
//   vardelin-bench kdf-memory
//       prints the key derivation's memory at the default strength, in KiB
#include "encfile/decrypt_command.h"
#include "stream/key_derivation.h"
#include "stream/secret_bytes.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Behaves like the window: the destination is asked for after every check
// has passed, progress is only stored for a timer to show.
class WindowLikeHost : public vardelin::encfile::CommandHost {
public:
    WindowLikeHost(QString source, QString destination, vardelin::stream::SecretBytes password)
        : source_(std::move(source)), destination_(std::move(destination)), password_(std::move(password))
    {
    }

    QString fileNameText() override { return source_; }
    vardelin::stream::SecretBytes password() override { return vardelin::stream::SecretBytes::copyOf(password_.view()); }
    std::optional<QString> askSaveFileName() override
    {
        dialogClosed = Clock::now();
        return destination_;
    }
    void showMessage(const QString &, vardelin::encfile::MessageIcon icon, const QString &) override
    {
        messageShown = Clock::now();
        succeeded = icon == vardelin::encfile::MessageIcon::Information;
    }
    bool progress(vardelin::encfile::ProgressPhase phase, qint64 done, qint64 total) override
    {
        const std::lock_guard lock(progressMutex_);
        lastProgress_ = {phase, done, total};
        return true;
    }

    Clock::time_point dialogClosed{}, messageShown{};
    bool succeeded = false;

private:
    struct Progress {
        vardelin::encfile::ProgressPhase phase{};
        qint64 done = 0, total = 0;
    };
    QString source_, destination_;
    vardelin::stream::SecretBytes password_;
    std::mutex progressMutex_;
    Progress lastProgress_;
};

// The password file's text up to its first newline, as vardelin-cli reads it.
vardelin::stream::SecretBytes readPassword(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.read(4096);
    const qsizetype end = text.indexOf('\n');
    vardelin::stream::SecretBytes password =
        vardelin::stream::SecretBytes::copyOf(QByteArrayView(text).first(end < 0 ? text.size() : end));
    vardelin::stream::wipe(text);
    return password;
}

int usage()
{
    std::fputs("usage: vardelin-bench window-decrypt PASSWORD_FILE ENCRYPTED OUT\n"
                "       vardelin-bench kdf-memory\n",
                stderr);
    return 64;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args[1] == QLatin1String("kdf-memory")) {
        std::printf("%u\n", vardelin::stream::KdfCost::moderate().memLimitKiB);
        return 0;
    }
    if (args.size() != 5 || args[1] != QLatin1String("window-decrypt"))
        return usage();
    if (!vardelin::stream::ensureSodium())
        return 70;
    vardelin::stream::SecretBytes password = readPassword(args[2]);
    if (!password.isValid() || password.size() == 0) {
        std::fputs("vardelin-bench: cannot read the password file\n", stderr);
        return 66;
    }
    WindowLikeHost host(args[3], args[4], std::move(password));
    const Clock::time_point start = Clock::now();
    const vardelin::encfile::CommandStatus status = vardelin::encfile::runDecrypt(host);
    if (status != vardelin::encfile::CommandStatus::Succeeded || !host.succeeded) {
        std::fprintf(stderr, "vardelin-bench: decrypt failed (status %d)\n", int(status));
        return 1;
    }
    std::printf("%.6f %.6f\n", seconds(host.dialogClosed, host.messageShown), seconds(start, host.messageShown));
    return 0;
}
