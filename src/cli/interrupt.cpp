// SPDX-License-Identifier: MIT
#include "cli/interrupt.h"

#include "files/temporary_names.h"

#include <atomic>
#include <csignal>
#ifdef _WIN32
#include <cstdlib>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vardelin::cli {

namespace {

// Only lock-free atomics and async-signal-safe calls in the handler.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> working{0};
std::atomic<int> stopping{0};
std::atomic<int> echoOff{0};
TerminalSettings savedTerminal{};

constexpr int kInterrupted = 130;

#ifdef _WIN32
// Console control events arrive on a thread of their own.
BOOL WINAPI onConsoleEvent(DWORD)
{
    if (echoOff.load())
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedTerminal);
    if (!working.load() || stopping.exchange(1))
        std::_Exit(kInterrupted);
    return TRUE;
}
#else
void onSignal(int)
{
    if (echoOff.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        const char newline = '\n';
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, &newline, 1);
    }
    // Past the point of no return: the real status is still to be reported.
    if (vardelin::files::commitInProgress())
        return;
    if (!working.load() || stopping.exchange(1)) {
        // A named temporary file (where the file system has no unnamed
        // ones) would outlive the program and hold unverified plaintext.
        vardelin::files::removeTemporaryNow();
        _exit(kInterrupted);
    }
}
#endif

} // namespace

void installInterruptHandlers()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The other signal waits while one is handled, so the two never race.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaddset(&action.sa_mask, SIGQUIT);
    action.sa_flags = SA_RESTART; // file reads and writes carry on; the work polls stopRequested()
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr); // the terminal closed
    // Ctrl-\ would otherwise end the program at once, also while the work
    // is being given its name.
    sigaction(SIGQUIT, &action, nullptr);
    // The last message is written once the work is done: standard error
    // gone (a closed pipe) must not turn that into a failure.
    signal(SIGPIPE, SIG_IGN);
#endif
}

void workStarted() { working.store(1); }

bool stopRequested() { return stopping.load() != 0; }

void echoTurnedOff(const TerminalSettings &saved)
{
    savedTerminal = saved;
    echoOff.store(1);
}

void echoRestored() { echoOff.store(0); }

} // namespace vardelin::cli
