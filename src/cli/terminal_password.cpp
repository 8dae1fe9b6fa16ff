/*
 * Prompts for a password on the terminal with echo turned off: readPasswordFromTerminal writes the
 * prompt to standard error and holds an EchoOff only while one line is read, then ends the prompt
 * with a newline. On POSIX, EchoOff also installs SIGINT and SIGTERM handlers that put the saved
 * terminal settings back before the signal takes its default course, and it restores the previous
 * handlers when it ends.
 */
#include "cli/terminal_password.h"

#include "cli/terminal.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace vardelin::cli {

namespace {

#ifndef _WIN32
// Ctrl-C at the prompt must not leave the terminal without echo.
termios echoSettings{};
void restoreEchoAndStop(int signal)
{
    // Echo comes back first; then the default action is reinstated and the signal raised again, so
    // the process ends as that signal would have ended it.
    tcsetattr(STDIN_FILENO, TCSANOW, &echoSettings);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif

// Turns terminal echo off for its lifetime.
class EchoOff {
public:
    EchoOff()
    {
#ifdef _WIN32
        handle_ = GetStdHandle(STD_INPUT_HANDLE);
        ok_ = GetConsoleMode(handle_, &saved_) && SetConsoleMode(handle_, saved_ & ~DWORD(ENABLE_ECHO_INPUT));
#else
        ok_ = tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (ok_) {
            // The handler reads this copy, so it is set before the handlers are installed.
            echoSettings = saved_;
            previousInt_ = std::signal(SIGINT, restoreEchoAndStop);
            previousTerm_ = std::signal(SIGTERM, restoreEchoAndStop);
            termios quiet = saved_;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            // TCSAFLUSH drops input typed before the prompt, so it cannot become part of the
            // password.
            ok_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    ~EchoOff()
    {
        // When echo was never turned off there is nothing to restore and no handler to put back.
        if (!ok_)
            return;
#ifdef _WIN32
        SetConsoleMode(handle_, saved_);
#else
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::signal(SIGINT, previousInt_);
        std::signal(SIGTERM, previousTerm_);
#endif
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
#ifdef _WIN32
    HANDLE handle_ = nullptr;
    DWORD saved_ = 0;
#else
    termios saved_{};
    void (*previousInt_)(int) = SIG_DFL;
    void (*previousTerm_)(int) = SIG_DFL;
#endif
};

} // namespace

std::optional<QString> readPasswordFromTerminal(const QString &prompt)
{
    if (!stdinIsTerminal())
        return std::nullopt;
    std::cerr << prompt.toStdString() << std::flush;
    std::string line;
    bool read = false;
    {
        EchoOff quiet;
        // Without a way to hide the input, no password is read at all.
        if (!quiet.ok())
            return std::nullopt;
        read = bool(std::getline(std::cin, line));
    }
    // The user's Enter was not echoed, so the prompt line is ended here.
    std::cerr << '\n';
    if (!read)
        return std::nullopt;
    QString password = QString::fromStdString(line);
    // The std::string's characters are zeroed once the QString holds the password.
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

} // namespace vardelin::cli
