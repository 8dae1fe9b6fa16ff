// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::files {

// The signals that ask a program to end, handled alike by the command line
// and the window: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the
// real-time signals. Before the work starts one ends the program at once
// (nothing has been written yet). During the work the first asks it to stop
// at its next cancel point, where it cleans up as after a cancel, and a
// second ends it at once: the unfinished output is an unnamed temporary
// file, which vanishes with it, or a named one, which is removed first.
// While the work is being given its name a signal waits, so that the status
// reported is the real one. SIGXFSZ is ignored, so a write past the file
// size limit fails (EFBIG) and is cleaned up as any failed write; SIGPIPE is
// ignored. Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and SIGKILL are the
// system's.
constexpr int kStoppedBySignal = 130;

// onSignal, when given, runs first in the handler and must be
// async-signal-safe (the command line puts the terminal's echo back there).
void installStopSignals(void (*onSignal)() = nullptr);
void stopSignalsWorkStarted();
bool stopSignalled();
// Becomes readable at each signal, so an event loop can end itself; -1
// where there is none.
int stopSignalNotifier();

} // namespace vardelin::files
