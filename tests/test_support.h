// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "stream/key_derivation.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <functional>
#include <optional>

namespace vardelin::test {

// Plays the window's part: fixed texts, a scripted save dialog, recorded messages.
class FakeHost : public encfile::CommandHost {
public:
    struct Message {
        QString text;
        encfile::MessageIcon icon;
        QString title;
    };

    QString fileName;
    QString passwordText; // what the user typed
    std::optional<QString> saveAnswer; // nothing: the user cancels
    int saveDialogsShown = 0;
    QList<Message> messages;
    std::function<bool(qint64 done, qint64 total)> cancelWhen; // true: the user cancels here
    qint64 lastDone = -1;
    encfile::ProgressPhase lastPhase = encfile::ProgressPhase::DerivingKey;
    qint64 lastTotal = -1;

    QString fileNameText() override { return fileName; }
    stream::SecretBytes password() override { return stream::SecretBytes::fromUtf8(passwordText); }
    std::function<void()> onSaveDialog; // runs while the save dialog would be open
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
        if (phase == encfile::ProgressPhase::DerivingKey)
            total = -1;
        lastDone = done;
        lastTotal = total;
        return !(cancelWhen && cancelWhen(done, total));
    }
};

inline const stream::KdfCost kCheap = stream::KdfCost::cheapest();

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
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace vardelin::test
