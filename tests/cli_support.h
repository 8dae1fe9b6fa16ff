// SPDX-License-Identifier: MIT
// Running the real vardelin-cli from a test: with a time bound (a special
// file must never make it wait), a umask, another user, raw argument bytes
// or a terminal.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <functional>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardelin::test {

inline QString cliPath() { return qEnvironmentVariable("VARDELIN_CLI"); }

struct CliRun {
    bool finished = false; // false: still running when the bound ran out, then killed
    int exitCode = -1;     // -1 unless it exited normally
    QString err;
    QString out;
};

struct CliOptions {
    int timeoutMs = 120000;
    int umask = -1;        // the child's umask; -1 keeps the test's
    bool asNobody = false; // run as uid/gid 65534 (the test runs as root)
    std::function<void()> inChild; // runs in the child before exec
};

inline CliRun finish(QProcess &process, int timeoutMs)
{
    CliRun run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    if (run.finished && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.err = QString::fromUtf8(process.readAllStandardError());
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    return run;
}

inline void prepare(QProcess &process, const CliOptions &options)
{
    process.setStandardInputFile(QProcess::nullDevice()); // no terminal to ask on
    const int mask = options.umask;
    const std::function<void()> inChild = options.inChild;
    process.setChildProcessModifier([mask, inChild] {
        if (mask >= 0)
            ::umask(mode_t(mask));
        if (inChild)
            inChild();
    });
}

inline CliRun runCli(const QStringList &args, const CliOptions &options = {})
{
    QProcess process;
    prepare(process, options);
    if (options.asNobody)
        process.start(QStringLiteral("setpriv"),
                      QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", cliPath()} + args);
    else
        process.start(cliPath(), args);
    return finish(process, options.timeoutMs);
}

// Arguments passed byte for byte: QProcess would encode a QString, and a
// name that is not UTF-8 cannot be one.
inline CliRun runCliRaw(const QList<QByteArray> &args, int timeoutMs = 120000)
{
    QList<QByteArray> argv{QFile::encodeName(cliPath())};
    argv += args;
    std::vector<char *> pointers;
    for (QByteArray &arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    QProcess process;
    CliOptions options;
    options.inChild = [&pointers] {
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    };
    prepare(process, options);
    process.start(cliPath(), {});
    return finish(process, timeoutMs);
}

// Every name in a folder, byte for byte (QDir would decode them).
inline QList<QByteArray> rawEntriesOf(const QString &dir)
{
    QList<QByteArray> names;
    DIR *d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return names;
    while (const dirent *entry = ::readdir(d)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Resident memory of a process in KiB (Linux), -1 once it is gone.
inline qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Waits until the key derivation is under way: its memory (hundreds of MiB
// for the costs used here) is being filled. False if the process ended first.
inline bool waitUntilDerivingKey(QProcess &process, qint64 kib = 128 * 1024)
{
    if (!process.waitForStarted())
        return false;
    while (process.state() == QProcess::Running) {
        if (residentKiB(process.processId()) >= kib)
            return true;
        QThread::msleep(5);
    }
    return false;
}

inline mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : mode_t(-1);
}

} // namespace vardelin::test
