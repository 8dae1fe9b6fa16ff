// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"
#include "stream/key_derivation.h"
#include "stream/stream_error.h"

namespace vardelin::encfile {

// The decrypt-side meaning of a stream failure.
CommandStatus statusForStreamError(stream::StreamError error);

// Succeeded when the keys were derived; costRefused when the cost was out of bounds.
CommandStatus statusForKeyDerivation(stream::KeyDerivationResult result, CommandStatus costRefused);

} // namespace vardelin::encfile
