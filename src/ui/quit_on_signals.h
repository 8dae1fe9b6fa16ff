// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::ui {

// From here on a signal that asks the program to end (a logout's SIGHUP
// and SIGTERM among them, see files/stop_signals.h) ends the event loops
// with status 130: a running command is told to stop at its next cancel
// point and cleans up before run() returns, with no message; a second
// signal ends the program at once. files::installStopSignals() must have
// been called, and a QCoreApplication must exist.
void quitOnStopSignals();

} // namespace vardelin::ui
