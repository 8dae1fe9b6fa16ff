// SPDX-License-Identifier: MIT
#include "cli/exit_codes.h"

namespace vardelin::cli {

using encfile::CommandStatus;

// Most statuses have an exit code of their own; the rest share one with the nearest cause a script
// would check for: PasswordMismatch and PasswordTooLong both give 3, FolderChanged gives 11 like
// an IN that could not be read whole, and DestinationInsideFolder gives 12 like OUT being IN
// itself.
int exitCodeFor(CommandStatus status)
{
    switch (status) {
    case CommandStatus::Succeeded: return kExitOk;
    case CommandStatus::Cancelled: return kExitInterrupted;
    case CommandStatus::Busy: return kExitInternalError; // one command per process: cannot happen
    case CommandStatus::OutOfMemory: return kExitOutOfMemory;
    case CommandStatus::PlainFileMissing: return kExitPlainFileMissing;
    case CommandStatus::PlainFileNotRegular: return kExitPlainFileNotRegular;
    case CommandStatus::PlainFileUnreadable: return kExitPlainFileUnreadable;
    case CommandStatus::PasswordMismatch: return kExitPasswordUnavailable;
    case CommandStatus::PasswordTooLong: return kExitPasswordUnavailable; // refused while read, in fact
    case CommandStatus::DestinationIsSource: return kExitDestinationIsSource;
    case CommandStatus::EncryptedFileNotCreated: return kExitEncryptedFileNotCreated;
    case CommandStatus::EncryptedFileNotOpened: return kExitEncryptedFileNotOpened;
    case CommandStatus::EncryptedFileNotRegular: return kExitEncryptedFileNotRegular;
    case CommandStatus::NotEncryptedFile: return kExitNotEncryptedFile;
    case CommandStatus::WrongPassword: return kExitWrongPassword;
    case CommandStatus::Tampered: return kExitTampered;
    case CommandStatus::DecryptedFileNotCreated: return kExitDecryptedFileNotCreated;
    case CommandStatus::DestinationNotRegular: return kExitDestinationNotRegular;
    case CommandStatus::DestinationAppeared: return kExitOutputExists;
    case CommandStatus::FolderArchiveRefused: return kExitFolderArchiveRefused;
    case CommandStatus::FolderEntriesRefused: return kExitFolderEntriesRefused;
    // A folder that changed while it was being archived is reported like a file that changed while
    // read, which is the case exit 11 covers.
    case CommandStatus::FolderChanged: return kExitPlainFileUnreadable;
    case CommandStatus::DestinationInsideFolder: return kExitDestinationIsSource;
    }
    // Every listed case returns, so only a value outside the listed enumerators gets here, and it
    // is reported as an internal error (70).
    return kExitInternalError;
}

} // namespace vardelin::cli
