// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"
#include "files/destination.h"

#include <functional>

namespace vardelin::encfile {

// Succeeded, or DestinationNotRegular for what is never written through.
CommandStatus checkDestination(files::Destination &out);

// The one ending of every command that writes: commits only when status is
// Succeeded, else drops the work. Returns the final status; notCreated when
// the file could not be written, flushed or named. stillWanted is asked just
// before the point of no return.
CommandStatus finishDestination(files::Destination &out, CommandStatus status, CommandStatus notCreated,
                                const std::function<bool()> &stillWanted = {});

} // namespace vardelin::encfile
