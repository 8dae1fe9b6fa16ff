// SPDX-License-Identifier: MIT
#include "encfile/destination_status.h"

namespace vardelin::encfile {

// Refused maps to DestinationAppeared, since a file is there that may not be replaced; Usable is
// the only case that lets the command go on.
CommandStatus checkDestination(files::Destination &out)
{
    switch (out.check()) {
    case files::CheckResult::Usable:
        return CommandStatus::Succeeded;
    case files::CheckResult::Refused:
        return CommandStatus::DestinationAppeared;
    case files::CheckResult::NotRegular:
        break;
    }
    return CommandStatus::DestinationNotRegular;
}

CommandStatus finishDestination(files::Destination &out, CommandStatus status, CommandStatus notCreated,
                                const std::function<bool()> &stillWanted)
{
    // On any earlier failure the unfinished file is dropped and the caller's own status comes back
    // unchanged, so a cancellation or a tamper check keeps its reason.
    if (status != CommandStatus::Succeeded) {
        out.abandon();
        return status;
    }
    switch (out.commit(stillWanted)) {
    case files::CommitResult::Committed:
        return CommandStatus::Succeeded;
    case files::CommitResult::NotRegular:
        return CommandStatus::DestinationNotRegular;
    case files::CommitResult::Appeared:
        return CommandStatus::DestinationAppeared;
    case files::CommitResult::Cancelled:
        return CommandStatus::Cancelled;
    case files::CommitResult::Failed:
    // Failed and NotUndone both end as notCreated, the caller's status for a file that was not
    // written, flushed or named.
    case files::CommitResult::NotUndone:
        break;
    }
    return notCreated;
}

} // namespace vardelin::encfile
