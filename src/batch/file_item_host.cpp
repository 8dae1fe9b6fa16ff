// SPDX-License-Identifier: MIT
#include "batch/file_item_host.h"

#include "files/file_kind.h"

namespace vardelin::batch {

std::optional<QString> FileItemHost::askSaveFileName()
{
    const files::FileKind kind = files::kindOfPath(item_.output);
    // A kind never written through is refused first; a taken name is refused only without the
    // user's agreement. The reason is kept for refusal().
    if (!files::isWritableDestination(kind))
        refusal_ = encfile::CommandStatus::DestinationNotRegular;
    else if (kind != files::FileKind::Missing && !mayReplace_)
        refusal_ = encfile::CommandStatus::DestinationAppeared; // appeared after the user was asked
    if (refusal_)
        return std::nullopt;
    return item_.output;
}

} // namespace vardelin::batch
