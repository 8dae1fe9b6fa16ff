// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayList>
#include <QString>
#include <QStringList>

class QMessageBox;
class QWidget;

namespace vardelin::ui {

class MainWindow;

// What the program's command line asks for:
// `vardelin [--encrypt | --decrypt] [--] [PATH...]`, `vardelin --help`,
// `vardelin --version`. Parsed from the raw bytes before any window exists,
// so --help and --version work without a display.
struct StartOptions {
    enum class Action { Run, Help, Version, Refuse };
    // What Enter in the password box runs (a file manager's menu entry).
    enum class Command { None, Encrypt, Decrypt };
    Action action = Action::Run;
    Command command = Command::None;
    QStringList files; // each PATH made absolute, in the order given
    QString error;     // why the command line is refused (Action::Refuse)
};

// args excludes the program name; workingDir is the current directory's
// bytes, which a relative PATH is joined to.
StartOptions parseStartOptions(const QByteArrayList &args, const QByteArray &workingDir);

QString startHelpText();
QString startVersionText();

// Puts path in the window's file name box and moves on to the password box.
// Returns false when the window has no such box.
bool showFileInWindow(QWidget &window, const QString &path);

// The window as the command line asks: the paths in the file name box (one,
// or several as the several-files mode shows them), the password box focused
// once there are paths, and Enter in it running the command. Nothing is read.
void showStartInWindow(MainWindow &window, const StartOptions &options);

// A refused command line, for whoever started the program from a file
// manager and sees no standard error.
void setUpRefusalBox(QMessageBox &box, const QString &error);

} // namespace vardelin::ui
