// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace vardelin::files {

// A file as the kernel knows it: its device and inode.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

// What a path names now, a look only. A link is told apart from what it
// reaches; an entry that cannot be looked at is present with no identity.
struct EntryAt {
    bool present = false;
    std::optional<FileIdentity> itself;
    std::optional<FileIdentity> reached; // through a link; the entry itself otherwise
};
EntryAt entryAt(const QString &path);

// Which names a folder's file system takes for one. Inode numbers cannot
// tell everywhere: exFAT through FUSE gives each spelling of a name its own.
struct NameFolding {
    bool foldsCase = false;  // Report and report
    bool normalises = false; // é as one code point and as e plus an accent
};
// Made once by a throwaway file in the folder, looked up under other
// spellings and removed at once; nothing where the folder would not take one.
std::optional<NameFolding> nameFoldingIn(const QString &folder);

// Whether the folder's file system takes the two names for one, as far as
// folding tells: Unicode's case mappings stand in for the file system's own.
bool sameNameUnder(const NameFolding &folding, const QString &a, const QString &b);

} // namespace vardelin::files
