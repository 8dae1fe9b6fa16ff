// SPDX-License-Identifier: MIT
#include "cli/interrupt.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace vardelin::cli {

namespace {

// Only lock-free atomics and async-signal-safe calls in the handler.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> working{0};
std::atomic<int> stopping{0};
std::atomic<int> echoOff{0};
termios savedTerminal{};

constexpr int kInterrupted = 130;

void onSignal(int)
{
    if (echoOff.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        const char newline = '\n';
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, &newline, 1);
    }
    if (!working.load() || stopping.exchange(1))
        _exit(kInterrupted);
}

} // namespace

void installInterruptHandlers()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The other signal waits while one is handled, so the two never race.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART; // file reads and writes carry on; the work polls stopRequested()
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void workStarted() { working.store(1); }

bool stopRequested() { return stopping.load() != 0; }

void echoTurnedOff(const termios &saved)
{
    savedTerminal = saved;
    echoOff.store(1);
}

void echoRestored() { echoOff.store(0); }

} // namespace vardelin::cli
