// SPDX-License-Identifier: MIT
#pragma once

#include "archive/held_folder.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace vardelin::archive {

// Why an entry of a folder cannot be stored.
enum class Refusal {
    Special,    // a device, FIFO or socket
    Unreadable, // a file or folder that cannot be opened or listed
    NotUtf8,    // its name, or a link's target, is not valid UTF-8
};

// One entry of a folder, as the walk met it.
struct WalkEntry {
    enum class Kind { Folder, File, Link, Refused };
    Kind kind = Kind::Refused;
    QByteArray path;       // NAME/a/b: UTF-8, except for a refused name
    struct stat status {}; // of the opened file for a file, else lstat's
    QByteArray linkTarget; // a link's
    Refusal refusal = Refusal::Unreadable;
    int fd = -1;           // a file opened for reading, when the walk was asked to keep it
    bool stableIdentity = false; // its device and inode mean the same on the next look
};

enum class WalkFailure {
    None,
    RootMissing,
    RootNotFolder,
    RootUnreadable,
    Changed,  // something changed under the walk (a file swapped for a folder...)
    Unreadable,
};

// Walks a folder depth first, each folder's names in byte order, so that the
// same tree always yields the same entries. Nothing is followed: links are
// entries, and every name is opened relative to its folder's held
// descriptor, starting from the top folder held since the first pass.
// Memory grows with the names of the folders on the current path only.
class FolderWalk {
public:
    // keepFiles: a file entry carries its descriptor, which the caller closes.
    FolderWalk(std::shared_ptr<const HeldFolder> top, bool keepFiles);
    ~FolderWalk();
    FolderWalk(const FolderWalk &) = delete;
    FolderWalk &operator=(const FolderWalk &) = delete;

    // The next entry, or false at the end or on a failure (see failure()).
    // The root comes first, as NAME/.
    bool next(WalkEntry &entry);
    WalkFailure failure() const { return failure_; }
    QByteArray failedPath() const { return failedPath_; }

    // NAME, the entry every path starts with; empty when the path names none.
    static QString topName(const QString &root);

private:
    struct Level;
    bool start(WalkEntry &entry);
    bool fail(WalkFailure failure, const QByteArray &path);
    bool enter(int fd, const QByteArray &path, WalkEntry &entry, bool newDevice);

    std::shared_ptr<const HeldFolder> top_;
    bool keepFiles_;
    bool started_ = false;
    WalkFailure failure_ = WalkFailure::None;
    QByteArray failedPath_;
    std::vector<std::unique_ptr<Level>> levels_;
};

} // namespace vardelin::archive
