// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayList>
#include <QString>

class QWidget;

namespace vardelin::ui {

// What the program's command line asks for: `vardelin [--] [FILE]`,
// `vardelin --help`, `vardelin --version`. Parsed from the raw bytes before
// any window exists, so --help and --version work without a display.
struct StartOptions {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    QString file;  // FILE made absolute; empty when none was given
    QString error; // why the command line is refused (Action::Refuse)
};

// args excludes the program name; workingDir is the current directory's
// bytes, which a relative FILE is joined to.
StartOptions parseStartOptions(const QByteArrayList &args, const QByteArray &workingDir);

QString startHelpText();
QString startVersionText();

// Puts path in the window's file name box and moves on to the password box.
// Returns false when the window has no such box.
bool showFileInWindow(QWidget &window, const QString &path);

} // namespace vardelin::ui
