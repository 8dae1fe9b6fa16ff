// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "stream/key_derivation.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <functional>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace vardelin::test {

// Plays the window's part: fixed texts, a scripted save dialog, recorded messages.
class FakeHost : public encfile::CommandHost {
public:
    // One recorded showMessage call; messages keeps them in call order.
    struct Message {
        QString text;
        encfile::MessageIcon icon;
        QString title;
    };

    QString fileName;
    QString passwordText; // what the user typed
    // Returned as it is by every save dialog; nullopt stands for a cancel.
    std::optional<QString> saveAnswer; // nothing: the user cancels
    int saveDialogsShown = 0;
    QList<Message> messages;
    // Consulted on each progress call. Returning true makes progress return false.
    std::function<bool(qint64 done, qint64 total)> cancelWhen; // true: the user cancels here
    qint64 lastDone = -1;
    encfile::ProgressPhase lastPhase = encfile::ProgressPhase::DerivingKey;
    qint64 lastTotal = -1;

    QString fileNameText() override { return fileName; }
    stream::SecretBytes password() override { return stream::SecretBytes::fromUtf8(passwordText); }
    std::function<void()> onSaveDialog; // runs while the save dialog would be open
    // Counts the dialog and runs onSaveDialog before answering, so a test can act while the dialog
    // would be open.
    std::optional<QString> askSaveFileName() override
    {
        ++saveDialogsShown;
        if (onSaveDialog)
            onSaveDialog();
        return saveAnswer;
    }
    void showMessage(const QString &text, encfile::MessageIcon icon, const QString &title) override
    {
        messages.append({text, icon, title});
    }
    bool progress(encfile::ProgressPhase phase, qint64 done, qint64 total) override
    {
        lastPhase = phase;
        // During key derivation the total is forced to -1 before it is recorded and before
        // cancelWhen sees it.
        if (phase == encfile::ProgressPhase::DerivingKey)
            total = -1;
        lastDone = done;
        lastTotal = total;
        return !(cancelWhen && cancelWhen(done, total));
    }
};

inline const stream::KdfCost kCheap = stream::KdfCost::cheapest();

// The same seed always gives the same bytes, and a longer array starts with a shorter one's bytes.
// Each byte is the low eight bits of one 32-bit output.
inline QByteArray randomBytes(qint64 size, quint32 seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(gen.generate() & 0xff);
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // True only when the file opened and every byte was written; an existing file is truncated
    // first.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QStringList entriesOf(const QString &dir)
{
    // Returns names only, of files including hidden ones, sorted by name; directories are left
    // out.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Every entry below root, as a restore must keep it: kind, mode, time to
// the nanosecond, and a file's contents or a link's target.
inline QStringList describeTree(const QString &root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // lstat describes a link itself rather than its target. One unreadable entry replaces the
        // whole description.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return {QStringLiteral("unreadable ") + path};
        // Each line holds the path relative to root (keeping its leading separator), the mode in
        // octal, and the modification time as seconds.nanoseconds. Directories end there.
        QString line = QStringLiteral("%1 %2 %3.%4 ")
                           .arg(path.mid(root.size()))
                           .arg(st.st_mode, 0, 8)
                           .arg(st.st_mtim.tv_sec)
                           .arg(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
        {
            char target[4096];
            const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            // readlink does not terminate the target, so its returned length is used. A failure
            // gives an empty target.
            line += QString::fromUtf8(target, size < 0 ? 0 : qsizetype(size));
        }
        else if (S_ISREG(st.st_mode))
            line += QString::fromLatin1(QCryptographicHash::hash(test::readFile(path), QCryptographicHash::Sha256).toHex());
        lines << line;
    }
    // Sorted so the result does not depend on the iterator's order.
    lines.sort();
    return lines;
}

} // namespace vardelin::test
