// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>

#include <sys/types.h>

namespace vardelin::files {

// The mode, ACL and owner a file gets once it holds its name. Extended
// attributes are not part of it.
class FileMetadata {
public:
    // A new file's: the mode alone, its creator its owner.
    explicit FileMetadata(mode_t mode) : mode_(mode) {}

    // What the file held at fd has (its access ACL where the file system
    // keeps one), with its owner and group when withOwner; nothing where it
    // cannot be read.
    static std::optional<FileMetadata> of(int held, bool withOwner);

    // Applied through fd, whose mode is now currentMode: the owner, then the
    // mode, then the ACL. False, errno set, when one of them failed.
    bool applyTo(int fd, mode_t currentMode) const;

private:
    mode_t mode_;
    bool withOwner_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    std::shared_ptr<void> acl_; // an acl_t, freed with acl_free
    bool aclExtended_ = false;  // more than the mode says: named entries and a mask
};

} // namespace vardelin::files
