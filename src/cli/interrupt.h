// SPDX-License-Identifier: MIT
#pragma once

#ifdef _WIN32
namespace vardelin::cli {
using TerminalSettings = unsigned long; // the console's input mode
}
#else
#include <termios.h>
namespace vardelin::cli {
using TerminalSettings = termios;
}
#endif

namespace vardelin::cli {

// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT (Ctrl-\); SIGPIPE is ignored. Before
// the work starts a signal ends the program at once (nothing has been
// written yet). During the work the first asks it to stop at the next
// block, and a second ends the program at once: the unfinished output is
// an unnamed temporary file, which vanishes with it, or a named one, which
// is removed first.
void installInterruptHandlers();
void workStarted();
bool stopRequested();

// While the password prompt has echo off, a signal restores these settings
// before the program ends.
void echoTurnedOff(const TerminalSettings &saved);
void echoRestored();

} // namespace vardelin::cli
