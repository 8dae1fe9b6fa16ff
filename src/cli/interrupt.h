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

// Ctrl-C, Ctrl-\, SIGTERM, SIGHUP and the other signals that ask a program
// to end, as files/stop_signals.h handles them for the window too: before
// the work starts one ends the program at once (exit status 130), during
// the work the first asks it to stop at the next block and clean up, and a
// second ends it at once.
void installInterruptHandlers();
void workStarted();
bool stopRequested();

// While the password prompt has echo off, a signal restores these settings
// before the program ends.
void echoTurnedOff(const TerminalSettings &saved);
void echoRestored();

} // namespace vardelin::cli
