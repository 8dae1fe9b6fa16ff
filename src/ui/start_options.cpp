// SPDX-License-Identifier: MIT
#include "ui/start_options.h"

#include "version.h"

#include <QLineEdit>
#include <QStringDecoder>

namespace vardelin::ui {

namespace {

// Strict decoding: a name that is not UTF-8 cannot be kept exactly, so it is
// refused rather than replaced by a look-alike.
bool decodeUtf8(const QByteArray &bytes, QString &text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    text = decoder.decode(bytes);
    return !decoder.hasError();
}

// Joins a relative name to the working folder. Only "." parts and repeated
// slashes are dropped: ".." stays, since through a symbolic link it does not
// mean the folder written before it.
QByteArray absoluteName(const QByteArray &name, const QByteArray &workingDir)
{
    const QByteArray joined = name.startsWith('/') ? name : workingDir + '/' + name;
    QByteArrayList kept;
    for (const QByteArray &part : joined.split('/'))
        if (!part.isEmpty() && part != ".")
            kept << part;
    QByteArray result = '/' + kept.join('/');
    if (name.endsWith('/') && result.size() > 1)
        result += '/';
    return result;
}

StartOptions refuse(const QString &why)
{
    return {StartOptions::Action::Refuse, {}, why};
}

} // namespace

StartOptions parseStartOptions(const QByteArrayList &args, const QByteArray &workingDir)
{
    StartOptions options;
    QByteArrayList files;
    bool optionsEnded = false;
    for (const QByteArray &arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            options.action = StartOptions::Action::Help;
        } else if (!optionsEnded && arg == "--version") {
            if (options.action != StartOptions::Action::Help)
                options.action = StartOptions::Action::Version;
        } else if (!optionsEnded && arg.startsWith('-') && arg.size() > 1) {
            // Qt's own options are not taken either: a file name must never
            // change how the program runs.
            QString shown;
            return refuse(QStringLiteral("unknown option: ")
                          + (decodeUtf8(arg, shown) ? shown : QStringLiteral("(not UTF-8)")));
        } else {
            files << arg;
        }
    }
    if (options.action != StartOptions::Action::Run)
        return options;
    if (files.size() > 1)
        return refuse(QStringLiteral("expected at most one FILE"));
    if (files.isEmpty())
        return options;
    const QByteArray &file = files.first();
    if (file.isEmpty())
        return refuse(QStringLiteral("FILE is an empty name"));
    QString ignored;
    if (!decodeUtf8(file, ignored))
        return refuse(QStringLiteral("FILE's name is not valid UTF-8"));
    if (!file.startsWith('/')) {
        if (workingDir.isEmpty())
            return refuse(QStringLiteral("the current folder is unknown, so FILE cannot be made absolute"));
        if (!decodeUtf8(workingDir, ignored))
            return refuse(QStringLiteral("the current folder's name is not valid UTF-8"));
    }
    decodeUtf8(absoluteName(file, workingDir), options.file);
    return options;
}

QString startHelpText()
{
    return QStringLiteral(R"(Usage: vardelin [--] [FILE]
       vardelin --help | --version

Opens the Vardelin window, which encrypts and decrypts a file with a
password. FILE, when given, is put in the window's file name box as an
absolute path; nothing is read or written until a button is clicked.

Options:
  --help     show this text
  --version  show the version
  --         end of options: the next argument is FILE even if it starts with -

Without a window: vardelin-cli --help. Manual: man vardelin.
)");
}

QString startVersionText()
{
    return QStringLiteral("vardelin " VARDELIN_VERSION "\n");
}

bool showFileInWindow(QWidget &window, const QString &path)
{
    auto *fileNameBox = window.findChild<QLineEdit *>(QStringLiteral("文件名编辑框"));
    if (!fileNameBox)
        return false;
    fileNameBox->setText(path);
    if (auto *passwordBox = window.findChild<QLineEdit *>(QStringLiteral("密码编辑框")))
        passwordBox->setFocus();
    return true;
}

} // namespace vardelin::ui
