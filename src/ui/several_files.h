// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/messages.h"
#include "stream/key_derivation.h"

#include <QStringList>

namespace vardelin::ui {

class CommandRunner;
class WindowHost;

// Several files from the window: the password (and, when encrypting, its
// confirmation) once, one folder for all, one question for the names that
// are taken, then every file on the runner with one progress and one
// account at the end.
void runOnSeveralFiles(encfile::CommandKind kind, const QStringList &files, WindowHost &host, CommandRunner &runner,
                       const stream::KdfCost &cost);

} // namespace vardelin::ui
