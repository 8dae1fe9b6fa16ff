#pragma once

namespace vardelin::encfile {

// How a command ended. Every failure has its own code; messages.cpp turns
// each into the text the user sees.
enum class CommandStatus {
    Succeeded,
    Cancelled,               // the user cancelled: no message
    PlainFileMissing,        // encrypt: no file at the given path
    PlainFileUnreadable,     // encrypt: the file could not be read whole, or changed while read
    DestinationIsSource,     // encrypt: the destination is the plain file itself
    EncryptedFileNotCreated, // encrypt: destination not created, written or committed
    EncryptedFileNotOpened,  // decrypt: missing or unreadable file
    NotEncryptedFile,        // decrypt: not ours, or too short for the signature
    WrongPassword,           // decrypt
    Tampered,                // decrypt: any damage after the header
    DecryptedFileNotCreated, // decrypt: destination not created, written or committed
};

} // namespace vardelin::encfile
