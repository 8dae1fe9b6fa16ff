// SPDX-License-Identifier: MIT
#include "cli/interrupt.h"

#include "files/stop_signals.h"

#include <atomic>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vardelin::cli {

namespace {

// restoreEcho loads this flag from inside a signal handler, where only a lock-free atomic may be
// touched.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> echoOff{0};
TerminalSettings savedTerminal{};

// First in the handler: async-signal-safe calls only.
void restoreEcho()
{
    if (!echoOff.load())
        return;
#ifdef _WIN32
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedTerminal);
#else
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    // Moves past the prompt line, which got no echoed newline while echo was off.
    const char newline = '\n';
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, &newline, 1);
#endif
}

} // namespace

void installInterruptHandlers() { files::installStopSignals(restoreEcho); }

void workStarted() { files::stopSignalsWorkStarted(); }

bool stopRequested() { return files::stopSignalled(); }

void echoTurnedOff(const TerminalSettings &saved)
{
    // The settings are stored before the flag is set, so a signal that arrives in between finds
    // echoOff still 0 and never restores half-written settings.
    savedTerminal = saved;
    echoOff.store(1);
}

void echoRestored() { echoOff.store(0); }

} // namespace vardelin::cli
