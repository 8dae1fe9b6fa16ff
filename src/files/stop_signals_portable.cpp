// SPDX-License-Identifier: MIT
// Where there are no POSIX signals: Ctrl-C and the console's other events
// on Windows, SIGINT and SIGTERM elsewhere. No named temporary files exist
// there to remove.
#include "files/stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

namespace vardelin::files {

namespace {

std::atomic<int> working{0};
std::atomic<int> stopping{0};
std::atomic<void (*)()> first{nullptr};

bool stopOrEnd()
{
    if (void (*callback)() = first.load())
        callback();
    if (!working.load() || stopping.exchange(1))
        std::_Exit(kStoppedBySignal);
    return true;
}

#ifdef _WIN32
// Console control events arrive on a thread of their own.
BOOL WINAPI onConsoleEvent(DWORD) { return stopOrEnd() ? TRUE : FALSE; }
#else
void onSignal(int signal)
{
    std::signal(signal, onSignal);
    stopOrEnd();
}
#endif

} // namespace

void installStopSignals(void (*onSignalFirst)())
{
    first.store(onSignalFirst);
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
#endif
}

void stopSignalsWorkStarted() { working.store(1); }

bool stopSignalled() { return stopping.load() != 0; }

int stopSignalNotifier() { return -1; }

} // namespace vardelin::files
