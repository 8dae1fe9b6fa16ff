// SPDX-License-Identifier: MIT
#include "cli/password_input.h"

#include "cli/interrupt.h"

#include <QByteArrayView>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace vardelin::cli {

namespace {

#ifdef _WIN32
int openForReading(const QString &path)
{
    return ::_wopen(reinterpret_cast<const wchar_t *>(path.utf16()), _O_RDONLY | _O_BINARY);
}
long readOne(int fd, unsigned char *byte) { return ::_read(fd, byte, 1); }
void closeFile(int fd) { ::_close(fd); }
bool inputIsTerminal() { return ::_isatty(0) != 0; }
constexpr int kStandardInput = 0;
#else
int openForReading(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    do
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}
long readOne(int fd, unsigned char *byte) { return long(::read(fd, byte, 1)); }
void closeFile(int fd) { ::close(fd); }
bool inputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }
constexpr int kStandardInput = STDIN_FILENO;
#endif

// A line of carriage returns after a full-length password is still stripped,
// but reading stops somewhere.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

PasswordInput failed(PasswordProblem problem, int error = 0)
{
    PasswordInput input;
    input.problem = problem;
    input.error = error;
    return input;
}

} // namespace

PasswordInput readPasswordLine(int fd, bool emptyInputIsNothing)
{
    // One byte at a time, straight into guarded memory: nothing is read past
    // the line, and no library buffer ever holds a byte of it. The last slot
    // takes the bytes that follow a full-length password.
    stream::SecretBytes buffer(kMaxPasswordBytes + 1);
    if (!buffer.isValid())
        return failed(PasswordProblem::OutOfMemory);
    std::size_t length = 0;
    bool anything = false;
    for (std::size_t total = 0;; ++total) {
        if (total > kMaxLineBytes)
            return failed(PasswordProblem::TooLong);
        unsigned char *slot = buffer.data() + std::min(length, kMaxPasswordBytes);
        const long got = readOne(fd, slot);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failed(PasswordProblem::Unreadable, errno);
        }
        if (got == 0)
            break;
        anything = true;
        if (*slot == '\n')
            break;
        if (length < kMaxPasswordBytes)
            ++length;
        else if (*slot != '\r') // carriage returns there may still all be trailing
            return failed(PasswordProblem::TooLong);
    }
    if (!anything && emptyInputIsNothing)
        return failed(PasswordProblem::NothingEntered);
    while (length > 0 && buffer.data()[length - 1] == '\r')
        --length;

    const QByteArrayView text(reinterpret_cast<const char *>(buffer.data()), qsizetype(length));
    // Two different invalid passwords must never become one (both U+FFFD).
    if (!text.isValidUtf8())
        return failed(PasswordProblem::NotUtf8);
    PasswordInput input;
    input.bytes = stream::SecretBytes::copyOf(text);
    if (!input.bytes.isValid())
        return failed(PasswordProblem::OutOfMemory);
    return input;
}

PasswordInput passwordFromFile(const QString &path)
{
    const int fd = openForReading(path);
    if (fd < 0)
        return failed(PasswordProblem::Unreadable, errno);
    PasswordInput input = readPasswordLine(fd, false);
    closeFile(fd);
    return input;
}

namespace {

PasswordInput askOnce(const char *prompt)
{
#ifdef _WIN32
    const HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (!GetConsoleMode(console, &saved))
        return failed(PasswordProblem::NoTerminal);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // Ctrl-C from here on must not leave the console without echo.
    echoTurnedOff(saved);
    if (!SetConsoleMode(console, saved & ~DWORD(ENABLE_ECHO_INPUT))) {
        echoRestored();
        return failed(PasswordProblem::NoTerminal);
    }
    const UINT codePage = GetConsoleCP();
    SetConsoleCP(CP_UTF8); // the bytes typed, as UTF-8
    PasswordInput input = readPasswordLine(kStandardInput, true);
    SetConsoleCP(codePage);
    SetConsoleMode(console, saved);
#else
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return failed(PasswordProblem::NoTerminal);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // Ctrl-C from here on must not leave the terminal without echo.
    echoTurnedOff(saved);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        echoRestored();
        return failed(PasswordProblem::NoTerminal);
    }
    PasswordInput input = readPasswordLine(kStandardInput, true);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
    echoRestored();
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return input;
}

} // namespace

PasswordInput passwordFromTerminal(bool confirm)
{
    if (!inputIsTerminal())
        return failed(PasswordProblem::NoTerminal);
    PasswordInput first = askOnce("Password: ");
    if (first.problem != PasswordProblem::None || !confirm)
        return first;
    const PasswordInput second = askOnce("Password (again): ");
    if (second.problem != PasswordProblem::None)
        return failed(second.problem, second.error);
    if (first.bytes.view() != second.bytes.view())
        return failed(PasswordProblem::Mismatch);
    return first;
}

} // namespace vardelin::cli
