// SPDX-License-Identifier: MIT
#include "files/file_metadata.h"

#include "files/file_mode.h"
#include "files/system_calls.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#ifdef VARDELIN_HAVE_ACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

namespace vardelin::files {

namespace {

// The access ACL of the file held at fd (an O_PATH descriptor, on which
// acl_get_fd fails): read through its /proc name. Empty where the file
// system keeps none; false on a real error.
bool readAcl(int fd, std::shared_ptr<void> &acl, bool &extended)
{
#if defined(VARDELIN_HAVE_ACL) && defined(__linux__)
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const acl_t read = ::acl_get_file(path, ACL_TYPE_ACCESS);
    if (!read)
        return errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS;
    acl.reset(read, [](void *a) { ::acl_free(a); });
    extended = ::acl_equiv_mode(read, nullptr) != 0;
    return true;
#else
    (void)fd, (void)acl, (void)extended;
    return true; // the mode alone
#endif
}

} // namespace

std::optional<FileMetadata> FileMetadata::of(int held, bool withOwner)
{
    struct stat st {};
    if (held < 0 || sys::stat(held, &st) != 0)
        return std::nullopt;
    FileMetadata metadata(st.st_mode & 07777);
    metadata.withOwner_ = withOwner;
    metadata.owner_ = st.st_uid;
    metadata.group_ = st.st_gid;
    if (!readAcl(held, metadata.acl_, metadata.aclExtended_))
        return std::nullopt;
    return metadata;
}

bool FileMetadata::applyTo(int fd, mode_t currentMode) const
{
    // The owner first: a change of owner clears the set-id bits the mode then sets.
    if (withOwner_ && sys::chown(fd, owner_, group_) != 0 && !meansNoModes(errno))
        return false;
    if ((withOwner_ || mode_ != (currentMode & 07777)) && sys::chmod(fd, mode_) != 0 && !meansNoModes(errno))
        return false;
    // The whole ACL, also a plain one: it sets the mask, which the mode's
    // group bits only stand for, and drops entries the work inherited. A
    // plain one says no more than the mode where the work can have none.
    if (!acl_ || sys::setAcl(fd, acl_.get()) == 0)
        return true;
    return !aclExtended_ && (errno == ENOTSUP || errno == EOPNOTSUPP);
}

} // namespace vardelin::files
