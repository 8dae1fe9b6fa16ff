// SPDX-License-Identifier: MIT
#include "encfile/stream_status.h"

namespace vardelin::encfile {

// Read and write failures share one status, EncryptedFileNotOpened; other errors each map to their
// own status, with Damaged and None both counting as tampering.
CommandStatus statusForStreamError(stream::StreamError error)
{
    switch (error) {
    case stream::StreamError::NotOurs:
        return CommandStatus::NotEncryptedFile;
    case stream::StreamError::WrongPassword:
        return CommandStatus::WrongPassword;
    case stream::StreamError::None: // stopped without a stream error: the items are wrong
    case stream::StreamError::Damaged:
        return CommandStatus::Tampered;
    case stream::StreamError::OutOfMemory:
        return CommandStatus::OutOfMemory;
    case stream::StreamError::ReadFailed:
    case stream::StreamError::WriteFailed:
        break;
    }
    // Reached for ReadFailed, WriteFailed and any value the switch does not name.
    return CommandStatus::EncryptedFileNotOpened;
}

// Only CostRefused passes the caller's costRefused through unchanged. OutOfMemory, or any unnamed
// value, falls through to OutOfMemory.
CommandStatus statusForKeyDerivation(stream::KeyDerivationResult result, CommandStatus costRefused)
{
    switch (result) {
    case stream::KeyDerivationResult::Ok:
        return CommandStatus::Succeeded;
    case stream::KeyDerivationResult::CostRefused:
        return costRefused;
    case stream::KeyDerivationResult::OutOfMemory:
        break;
    }
    return CommandStatus::OutOfMemory;
}

} // namespace vardelin::encfile
