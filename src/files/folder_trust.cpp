// SPDX-License-Identifier: MIT
#include "files/folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/acl.h>
#endif

namespace vardelin::files {

namespace {

// Where ACLs live outside the mode (macOS), any extended ACL could grant
// write to someone else: not trusted.
bool hasSeparateAcl(int folder)
{
#ifdef __APPLE__
    const acl_t acl = ::acl_get_fd_np(folder, ACL_TYPE_EXTENDED);
    if (!acl)
        return false;
    ::acl_free(acl);
    return true;
#else
    // Linux: the group bits of an ACL'd folder are its mask, which bounds
    // every named user and group entry; no group write bit, no ACL write.
    (void)folder;
    return false;
#endif
}

} // namespace

bool isTrustedEntry(int folder, const struct stat &folderStatus, uid_t entryOwner)
{
    const uid_t caller = ::geteuid();
    if (entryOwner == caller)
        return true;
    const uid_t owner = folderStatus.st_uid;
    if (owner != caller && owner != 0 && owner != entryOwner)
        return false;
    if ((folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return !hasSeparateAcl(folder);
}

} // namespace vardelin::files
