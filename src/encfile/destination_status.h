// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_status.h"
#include "files/destination.h"

#include <functional>

namespace vardelin::encfile {

// Succeeded, DestinationNotRegular for what is never written through, or
// DestinationAppeared for a file that may not be replaced.
CommandStatus checkDestination(files::Destination &out);

// The one ending of every command that writes: commits only when status is
// Succeeded, else drops the work. Returns the final status; notCreated when
// the file could not be written, flushed or named. stillWanted is asked just
// before the point of no return. Where the file that was at the name could
// be neither removed nor put back, out.setAside() says where it is.
CommandStatus finishDestination(files::Destination &out, CommandStatus status, CommandStatus notCreated,
                                const std::function<bool()> &stillWanted = {});

} // namespace vardelin::encfile
