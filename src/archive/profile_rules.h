// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace vardelin::archive {

// What a folder's archive may hold: one top folder NAME/, and under it
// folders, regular files and symbolic links with UTF-8 names, each listed
// once and after its folder; well-formed numbers and names in every header
// and pax record, and no metadata the restore would not make exactly;
// nothing after the end but zeros. Each rule
// refuses the whole archive, before anything appears. Every rule has a
// vector in tests/vectors/folders.
enum class ProfileRule {
    Unreadable,       // not a tar archive, or a header libarchive cannot read
    NameNotUtf8,
    AbsoluteName,     // "/etc/passwd"
    DotDotComponent,  // "NAME/../x"
    EmptyComponent,   // "NAME//x", "NAME/./x"
    OutsideTop,       // the first entry is not one folder, or a later one is not under it
    ParentNotListed,  // an entry whose folder was not listed before it
    UnderLinkOrFile,  // "NAME/link/passwd" after "NAME/link -> /etc"
    Duplicate,
    HardLink,
    SpecialFile,      // device, FIFO, socket
    SpecialModeBits,  // setuid, setgid, sticky
    BadLinkTarget,    // empty, or not UTF-8
    Sparse,
    SizeBeyondData,   // a declared size larger than what the payload holds
    BadEnd,           // the end-of-archive blocks missing, or anything but zeros after them
    NulInName,        // a NUL inside a name or link target (pax path, GNU long name, a header's field)
    MalformedNumber,  // pax "size=12abc", "mtime=abc", an octal field with junk
    TimeOutOfRange,   // a modification time outside what the file systems hold (TarHeaderCheck)
    AclRecord,        // SCHILY.acl.*, a Solaris ACL header
    XattrRecord,      // SCHILY.xattr.*, LIBARCHIVE.xattr.*
    FileFlags,        // SCHILY.fflags
};

struct ProfileRuleInfo {
    ProfileRule rule;
    std::string_view name; // as the vectors' manifest and the command line name it
    std::string_view text; // what it refuses, for the command line
};

// The one table of the rules, in the order they are checked for an entry.
inline constexpr ProfileRuleInfo kProfileRules[] = {
    {ProfileRule::Unreadable, "unreadable", "not a tar archive that can be read whole"},
    {ProfileRule::NulInName, "nul-in-name", "a name or link target with a NUL in it"},
    {ProfileRule::MalformedNumber, "malformed-number", "a malformed number in a header or pax record"},
    {ProfileRule::TimeOutOfRange, "time-out-of-range",
     "a modification time outside 1901-12-13 to 2446-05-10, or before 1970 with a fraction"},
    {ProfileRule::AclRecord, "acl", "an access control list"},
    {ProfileRule::XattrRecord, "xattr", "extended attributes"},
    {ProfileRule::FileFlags, "file-flags", "file flags"},
    {ProfileRule::HardLink, "hard-link", "a hard link"},
    {ProfileRule::NameNotUtf8, "name-not-utf8", "a name that is not valid UTF-8"},
    {ProfileRule::AbsoluteName, "absolute-name", "an absolute name"},
    {ProfileRule::DotDotComponent, "dot-dot", "a name with a .. component"},
    {ProfileRule::EmptyComponent, "empty-component", "a name with an empty or . component"},
    {ProfileRule::SpecialFile, "special-file", "a device, FIFO or socket"},
    {ProfileRule::SpecialModeBits, "special-mode-bits", "setuid, setgid or sticky bits"},
    {ProfileRule::Sparse, "sparse", "a sparse file"},
    {ProfileRule::BadLinkTarget, "bad-link-target", "a link whose target is empty or not valid UTF-8"},
    {ProfileRule::OutsideTop, "outside-top", "an entry outside the one top folder"},
    {ProfileRule::Duplicate, "duplicate", "an entry listed twice"},
    {ProfileRule::ParentNotListed, "parent-not-listed", "an entry whose folder was not listed before it"},
    {ProfileRule::UnderLinkOrFile, "under-link", "an entry under a link or a file"},
    {ProfileRule::SizeBeyondData, "size-beyond-data", "a size larger than the data"},
    {ProfileRule::BadEnd, "bad-end", "no end-of-archive blocks, or data after them"},
};

const ProfileRuleInfo &ruleInfo(ProfileRule rule);

} // namespace vardelin::archive
