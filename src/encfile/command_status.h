// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::encfile {

// How a command ended. Every failure has its own code; messages.cpp turns
// each into the text the user sees.
enum class CommandStatus {
    Succeeded,
    Cancelled,               // the user cancelled: no message
    Busy,                    // another command is running: nothing was done, no message
    OutOfMemory,             // guarded memory or key derivation could not get its memory
    PlainFileMissing,        // encrypt: no file at the given path
    PlainFileNotRegular,     // encrypt: a directory, FIFO, socket or device
    PlainFileUnreadable,     // encrypt: the file could not be read whole, or changed while read
    PasswordMismatch,        // encrypt: the password typed again differs
    PasswordTooLong,         // encrypt: more than kMaxPasswordBytes, which other readers refuse
    DestinationIsSource,     // encrypt: the destination is the plain file itself
    EncryptedFileNotCreated, // encrypt: destination not created, written or committed
    EncryptedFileNotOpened,  // decrypt: missing or unreadable file
    EncryptedFileNotRegular, // decrypt: a directory, FIFO, socket or device
    NotEncryptedFile,        // decrypt: not ours, or too short for the signature
    WrongPassword,           // decrypt
    Tampered,                // decrypt: any damage after the header
    DecryptedFileNotCreated, // decrypt: destination not created, written or committed
    DestinationNotRegular,   // the destination is neither a regular file nor a link to one
    DestinationAppeared,     // a file appeared at a new destination while the command worked
    // A folder's restore.
    FolderArchiveRefused,    // decrypt, verify: the file is sound, but its folder archive breaks a rule
    // A folder's encryption.
    FolderEntriesRefused,    // encrypt: entries that cannot be stored, and the user did not skip them
    FolderChanged,           // encrypt: an entry changed, appeared or vanished during the work
    DestinationInsideFolder, // encrypt: the destination lies in the folder being encrypted
};

} // namespace vardelin::encfile
