// SPDX-License-Identifier: MIT
#include "files/stop_signals.h"

#include "files/temporary_names.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace vardelin::files {

namespace {

// Only lock-free atomics and async-signal-safe calls in the handler.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> working{0};
std::atomic<int> stopping{0};
std::atomic<void (*)()> first{nullptr};
int notifyRead = -1;
int notifyWrite = -1;

// Every signal whose default would end the program and leave the work
// half done, where the platform has it.
sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
        sigaddset(&set, signal);
#ifdef SIGIO
    sigaddset(&set, SIGIO);
#endif
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
#endif
    return set;
}

void onSignal(int)
{
    const int savedErrno = errno;
    if (void (*callback)() = first.load())
        callback();
    if (notifyWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(notifyWrite, &byte, 1); // a full pipe already says it
    }
    // Past the point of no return: the real status is still to be reported,
    // and the stop still holds for the work after it (the next file of a run).
    if (commitInProgress()) {
        stopping.store(1);
        errno = savedErrno;
        return;
    }
    if (!working.load() || stopping.exchange(1)) {
        // A named temporary file (where the file system has no unnamed
        // ones) would outlive the program and hold unverified plaintext.
        removeTemporaryNow();
        _exit(kStoppedBySignal);
    }
    errno = savedErrno;
}

} // namespace

void installStopSignals(void (*onSignalFirst)())
{
    first.store(onSignalFirst);
    if (notifyRead < 0) {
        int ends[2];
        if (::pipe(ends) == 0) {
            for (const int end : ends) {
                ::fcntl(end, F_SETFD, FD_CLOEXEC);
                ::fcntl(end, F_SETFL, O_NONBLOCK);
            }
            notifyRead = ends[0];
            notifyWrite = ends[1];
        }
    }
    const sigset_t set = stopSet();
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The others wait while one is handled, so two never race.
    action.sa_mask = set;
    action.sa_flags = SA_RESTART; // file reads and writes carry on; the work polls for the stop
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&set, signal) == 1)
            sigaction(signal, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    // The last message is written once the work is done: standard error
    // gone (a closed pipe) must not turn that into a failure.
    std::signal(SIGPIPE, SIG_IGN);
}

void stopSignalsWorkStarted() { working.store(1); }

bool stopSignalled() { return stopping.load() != 0; }

int stopSignalNotifier() { return notifyRead; }

} // namespace vardelin::files
