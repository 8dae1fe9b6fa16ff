// SPDX-License-Identifier: MIT
#include "archive/folder_walk.h"

#include "archive/stable_inodes.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vardelin::archive {

// One open folder on the current path: its descriptor, closed when the level is destroyed, its
// names in byte order and the index of the next name to look at. device and stableInodes decide
// whether inode numbers met below it can be trusted.
struct FolderWalk::Level {
    int fd = -1;
    QByteArray path; // ends with '/'
    std::vector<QByteArray> names;
    std::size_t index = 0;
    dev_t device = 0;
    bool stableInodes = false;
    ~Level()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// The names in a folder, in byte order whatever the locale, so that the
// archive is the same on every run.
bool listNames(int fd, std::vector<QByteArray> &names)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and the level keeps fd for fstatat and openat.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    DIR *dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells the two apart.
        errno = 0;
        const dirent *item = ::readdir(dir);
        if (!item) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        names.emplace_back(item->d_name);
    }
    ::closedir(dir);
    // strcmp compares bytes, so "B" (0x42) sorts before "a" (0x61) under any locale.
    std::sort(names.begin(), names.end(), [](const QByteArray &a, const QByteArray &b) {
        return std::strcmp(a.constData(), b.constData()) < 0;
    });
    return ok;
}

// A name that was there when listed and is gone, or became a link, now.
bool vanished(int error)
{
    // ENOENT means the name is gone; ELOOP and ENOTDIR come from O_NOFOLLOW and O_DIRECTORY when
    // the name is now a link or no longer a folder.
    return error == ENOENT || error == ELOOP || error == ENOTDIR;
}

} // namespace

FolderWalk::FolderWalk(std::shared_ptr<const HeldFolder> top, bool keepFiles)
    : top_(std::move(top)), keepFiles_(keepFiles)
{
}

FolderWalk::~FolderWalk() = default;

// Trailing slashes are dropped, so "/data/x/" gives "x". A "." or ".." is resolved through the
// canonical path. "/" or a path that does not exist gives an empty name.
QString FolderWalk::topName(const QString &root)
{
    QString path = root;
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || name == u"." || name == u"..")
        name = QFileInfo(QFileInfo(path).canonicalFilePath()).fileName();
    return name;
}

// Clearing the levels closes every held descriptor. Once failure_ is set, next() returns false at
// its first check.
bool FolderWalk::fail(WalkFailure failure, const QByteArray &path)
{
    failure_ = failure;
    failedPath_ = path;
    levels_.clear();
    return false;
}

// The root's descriptor comes from reopen(), so each pass lists it from the start. On a failure
// enter() leaves the descriptor to this method to close.
bool FolderWalk::start(WalkEntry &entry)
{
    started_ = true;
    const QString name = top_ ? topName(top_->path()) : QString();
    if (name.isEmpty())
        return fail(WalkFailure::RootNotFolder, {});
    const int fd = top_->reopen();
    if (fd < 0)
        return fail(WalkFailure::RootUnreadable, {});
    entry = WalkEntry{};
    entry.path = name.toUtf8() + '/';
    if (!enter(fd, entry.path, entry, true)) {
        ::close(fd);
        return fail(WalkFailure::RootUnreadable, {});
    }
    entry.kind = WalkEntry::Kind::Folder;
    return true;
}

// Holds the opened folder fd as the current level, listed; on a failure fd
// stays the caller's.
bool FolderWalk::enter(int fd, const QByteArray &path, WalkEntry &entry, bool newDevice)
{
    // fstat fills entry.status for the folder's own entry. On a failure fd is reset to -1 so the
    // Level destructor does not close it and the caller's close is the only one.
    auto level = std::make_unique<Level>();
    level->fd = fd;
    level->path = path;
    if (::fstat(fd, &entry.status) != 0 || !listNames(fd, level->names)) {
        level->fd = -1; // the caller's to close
        return false;
    }
    // Asked once per file system met: a mount point below starts another.
    level->device = entry.status.st_dev;
    // When newDevice is false a level is already held, so back() is valid. start() always passes
    // true.
    level->stableInodes = newDevice ? hasStableInodes(fd) : levels_.back()->stableInodes;
    entry.stableIdentity = level->stableInodes;
    levels_.push_back(std::move(level));
    return true;
}

// Depth first: a folder's level is pushed when it is returned, so its children come before its
// next sibling. A finished level is popped on the next call.
bool FolderWalk::next(WalkEntry &entry)
{
    if (failure_ != WalkFailure::None)
        return false;
    if (!started_)
        return start(entry);
    while (!levels_.empty()) {
        Level &level = *levels_.back();
        if (level.index == level.names.size()) {
            levels_.pop_back();
            continue;
        }
        const QByteArray &name = level.names[level.index++];
        entry = WalkEntry{};
        entry.path = level.path + name;
        // A refused entry keeps its raw path bytes and the default kind Refused.
        if (!QByteArrayView(name).isValidUtf8()) {
            entry.refusal = Refusal::NotUtf8;
            return true;
        }
        struct stat seen {};
        // A link is seen as itself. A name gone since listing means Changed. Any other error
        // yields a refused entry with the default refusal, Unreadable.
        if (::fstatat(level.fd, name.constData(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return fail(WalkFailure::Changed, entry.path);
            return true; // refused: unreadable
        }
        switch (seen.st_mode & S_IFMT) {
        case S_IFLNK: {
            // One byte more than lstat's size lets a target that grew since the look read longer.
            // For example, with st_size 5 a read of 6 differs and is reported as Changed.
            QByteArray target(qsizetype(seen.st_size) + 1, Qt::Uninitialized);
            const ssize_t length = ::readlinkat(level.fd, name.constData(), target.data(), std::size_t(target.size()));
            if (length < 0 && vanished(errno))
                return fail(WalkFailure::Changed, entry.path);
            if (length < 0)
                return true;
            if (length != seen.st_size)
                return fail(WalkFailure::Changed, entry.path);
            target.truncate(length);
            if (!QByteArrayView(target).isValidUtf8() || target.isEmpty()) {
                entry.refusal = Refusal::NotUtf8;
                return true;
            }
            entry.kind = WalkEntry::Kind::Link;
            entry.status = seen;
            entry.stableIdentity = level.stableInodes && seen.st_dev == level.device;
            entry.linkTarget = target;
            return true;
        }
        case S_IFDIR: {
            // The open checks again that the name is still a folder and not a link swapped in. If
            // the folder cannot be entered it is refused and its siblings still follow.
            const int fd = ::openat(level.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && vanished(errno))
                return fail(WalkFailure::Changed, entry.path);
            if (fd < 0)
                return true;
            entry.path += '/';
            // A differing st_dev marks a mount point, whose file system is asked anew about stable
            // inodes.
            if (!enter(fd, entry.path, entry, seen.st_dev != level.device)) {
                ::close(fd);
                return true;
            }
            entry.kind = WalkEntry::Kind::Folder;
            return true;
        }
        case S_IFREG: {
            // O_NONBLOCK: a file swapped for a FIFO since the look must not hang the walk.
            const int fd = ::openat(level.fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0 && vanished(errno))
                return fail(WalkFailure::Changed, entry.path);
            if (fd < 0)
                return true;
            // The status is taken from the opened file. Anything other than a regular file now
            // means it was swapped since the fstatat.
            if (::fstat(fd, &entry.status) != 0 || !S_ISREG(entry.status.st_mode)) {
                ::close(fd);
                return fail(WalkFailure::Changed, entry.path);
            }
            entry.kind = WalkEntry::Kind::File;
            // A file on a different device than its folder, such as a single mounted file, has its
            // own file system asked.
            entry.stableIdentity = entry.status.st_dev == level.device ? level.stableInodes : hasStableInodes(fd);
            if (keepFiles_)
                entry.fd = fd;
            else
                ::close(fd);
            return true;
        }
        // Devices, FIFOs and sockets are refused without being opened.
        default:
            entry.refusal = Refusal::Special;
            return true;
        }
    }
    // Reached once the root level's names are exhausted and it is popped.
    return false;
}

} // namespace vardelin::archive
