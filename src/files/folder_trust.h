// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

struct stat;

namespace vardelin::files {

// Whether what is at a name in a folder can be taken as placed by someone
// the caller trusts: it is the caller's own, or nobody but the caller, root
// and its own owner can write in that folder (no group or other write bit,
// no ACL that grants write to anyone else). Anything else may have been put
// there by a third user, to aim the work at a file of their choosing or to
// be handed what the work writes. Asked by the destination at its check and
// again at its commit.
bool isTrustedEntry(int folder, const struct stat &folderStatus, uid_t entryOwner);

} // namespace vardelin::files
