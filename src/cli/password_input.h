// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "stream/secret_bytes.h"

#include <QString>

#include <cstddef>

namespace vardelin::cli {

using encfile::kMaxPasswordBytes;

enum class PasswordProblem {
    None,
    NoTerminal,     // no password file, and standard input is not a terminal
    NothingEntered, // end of input at the prompt
    Unreadable,     // the password file could not be opened or read
    NotUtf8,
    TooLong,        // more than kMaxPasswordBytes
    Mismatch,       // the two entries at the prompt differ
    OutOfMemory,    // no guarded memory
};

// The password's bytes live only in guarded memory, from the read() that
// brings them in until they are wiped.
struct PasswordInput {
    stream::SecretBytes bytes;
    PasswordProblem problem = PasswordProblem::None;
    int error = 0; // errno, for Unreadable
};

// The first line of the file named by path: its text up to the first line
// feed, without the carriage returns that end it (CR LF and LF files read
// alike). Any file that can be read will do, a pipe included.
PasswordInput passwordFromFile(const QString &path);

// Asks on the terminal (standard input) with echo off; asks twice when
// confirm is set and refuses two different entries.
PasswordInput passwordFromTerminal(bool confirm);

// One line from fd, by the rule of passwordFromFile. Exposed for the prompt.
PasswordInput readPasswordLine(int fd, bool emptyInputIsNothing);

} // namespace vardelin::cli
