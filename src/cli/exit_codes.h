// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"

namespace vardelin::cli {

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitOutputExists = 2,
    kExitPasswordUnavailable = 3,
    kExitDestinationNotRegular = 4,
    kExitOutOfMemory = 5,
    kExitPlainFileMissing = 10,
    kExitPlainFileUnreadable = 11,
    kExitDestinationIsSource = 12,
    kExitEncryptedFileNotCreated = 13,
    kExitPlainFileNotRegular = 14,
    kExitFolderEntriesRefused = 15,
    kExitEmptyPassword = 16, // refused before any work, without --allow-empty-password
    kExitEncryptedFileNotOpened = 20,
    kExitNotEncryptedFile = 21,
    kExitWrongPassword = 22,
    kExitTampered = 23,
    kExitDecryptedFileNotCreated = 24,
    kExitEncryptedFileNotRegular = 25,
    kExitFolderArchiveRefused = 26,
    kExitInternalError = 70, // EX_SOFTWARE; unreachable (only the window runs commands side by side), so not in --help
    kExitInterrupted = 130,
};

// The exit status that reports a command's outcome.
int exitCodeFor(encfile::CommandStatus status);

} // namespace vardelin::cli
