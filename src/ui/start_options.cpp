// SPDX-License-Identifier: MIT
#include "ui/start_options.h"

#include "ui/main_window.h"
#include "ui/window_host.h"
#include "version.h"

#include <QLineEdit>
#include <QMessageBox>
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
    StartOptions options;
    options.action = StartOptions::Action::Refuse;
    options.error = why;
    return options;
}

} // namespace

StartOptions parseStartOptions(const QByteArrayList &args, const QByteArray &workingDir)
{
    StartOptions options;
    QByteArrayList paths;
    bool optionsEnded = false;
    bool encrypt = false;
    bool decrypt = false;
    for (const QByteArray &arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            options.action = StartOptions::Action::Help;
        } else if (!optionsEnded && arg == "--version") {
            if (options.action != StartOptions::Action::Help)
                options.action = StartOptions::Action::Version;
        } else if (!optionsEnded && arg == "--encrypt") {
            encrypt = true;
        } else if (!optionsEnded && arg == "--decrypt") {
            decrypt = true;
        } else if (!optionsEnded && arg.startsWith('-') && arg.size() > 1) {
            // Qt's own options are not taken either: a file name must never
            // change how the program runs.
            QString shown;
            return refuse(QStringLiteral("unknown option: ")
                          + (decodeUtf8(arg, shown) ? shown : QStringLiteral("(not UTF-8)")));
        } else {
            paths << arg;
        }
    }
    if (options.action != StartOptions::Action::Run)
        return options;
    if (encrypt && decrypt)
        return refuse(QStringLiteral("--encrypt and --decrypt cannot be given together"));
    if (encrypt || decrypt) {
        if (paths.isEmpty())
            return refuse(QStringLiteral("%1 needs at least one PATH").arg(encrypt ? u"--encrypt" : u"--decrypt"));
        options.command = encrypt ? StartOptions::Command::Encrypt : StartOptions::Command::Decrypt;
    }
    // Every name is checked before any is taken: the window opens with all
    // of them or not at all.
    bool relative = false;
    for (const QByteArray &path : paths) {
        QString ignored;
        if (path.isEmpty())
            return refuse(QStringLiteral("a PATH is an empty name"));
        // Shown with replacement characters, so the user can tell which name it is.
        if (!decodeUtf8(path, ignored))
            return refuse(QStringLiteral("a PATH's name is not valid UTF-8: ") + QString::fromUtf8(path));
        relative = relative || !path.startsWith('/');
    }
    if (relative) {
        QString ignored;
        if (workingDir.isEmpty())
            return refuse(QStringLiteral("the current folder is unknown, so a PATH cannot be made absolute"));
        if (!decodeUtf8(workingDir, ignored))
            return refuse(QStringLiteral("the current folder's name is not valid UTF-8"));
    }
    for (const QByteArray &path : paths) {
        QString file;
        decodeUtf8(absoluteName(path, workingDir), file);
        options.files << file;
    }
    return options;
}

QString startHelpText()
{
    return QStringLiteral(R"(Usage: vardelin [--encrypt | --decrypt] [--] [PATH...]
       vardelin --help | --version

Opens the Vardelin window, which encrypts and decrypts files and folders
with a password. Each PATH, when given, is put in the window's file name box
as an absolute path (several are shown each in quotes); nothing is read or
written until a button is clicked, or Enter is pressed after --encrypt or
--decrypt. Each call opens a window of its own.

Options:
  --encrypt  focus the password box; Enter in it encrypts the PATHs
  --decrypt  focus the password box; Enter in it decrypts the PATHs
  --help     show this text
  --version  show the version
  --         end of options: what follows is PATHs even if it starts with -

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

void showStartInWindow(MainWindow &window, const StartOptions &options)
{
    if (options.files.size() == 1)
        showFileInWindow(window, options.files.constFirst());
    else if (options.files.size() > 1) {
        window.host().setFileNames(options.files);
        window.passwordBox()->setFocus();
    }
    // The window is a plain widget without a default button, so Enter in
    // the password box does nothing unless it is told what to run.
    switch (options.command) {
    case StartOptions::Command::Encrypt:
        QObject::connect(window.passwordBox(), &QLineEdit::returnPressed, &window, &MainWindow::encrypt);
        break;
    case StartOptions::Command::Decrypt:
        QObject::connect(window.passwordBox(), &QLineEdit::returnPressed, &window, &MainWindow::decrypt);
        break;
    case StartOptions::Command::None:
        break;
    }
}

void setUpRefusalBox(QMessageBox &box, const QString &error)
{
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("Vardelin"));
    box.setText(QStringLiteral("无法按给定的参数启动 Vardelin。"));
    box.setInformativeText(QStringLiteral("vardelin: %1").arg(error));
    box.setStandardButtons(QMessageBox::Ok);
}

} // namespace vardelin::ui
