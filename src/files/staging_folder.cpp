// SPDX-License-Identifier: MIT
#include "files/staging_folder.h"

#include "files/file_mode.h"
#include "files/system_calls.h"
#include "files/temporary_names.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardelin::files {

namespace {

QByteArray randomStagingName()
{
    // Unguessable, so no one can place a link or folder there in advance.
    const quint64 random = QRandomGenerator::system()->generate64();
    return ".vardelin-" + QByteArray::number(random, 16).rightJustified(16, '0') + ".d";
}

bool sameFile(const struct stat &a, dev_t device, ino_t inode)
{
    return a.st_dev == device && a.st_ino == inode;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

size_t depthOf(const std::string &path)
{
    return size_t(std::count(path.begin(), path.end(), '/'));
}

} // namespace

StagingFolder::StagingFolder(QString destination) : destination_(std::move(destination)) {}

StagingFolder::~StagingFolder()
{
    remove();
}

StagingFolder::Opened StagingFolder::create()
{
    // The folder is opened from the path as given, less its last component,
    // as the kernel resolves it; everything after is relative to it.
    QByteArray path = QFile::encodeName(destination_);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parentPath = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    name_ = path.mid(slash + 1);
    if (name_.isEmpty() || name_ == "." || name_ == ".." || name_ == "/")
        return Opened::NotCreated;
    parent_ = sys::openAt(Call::OpenFolder, AT_FDCWD, parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (parent_ < 0)
        return Opened::NotCreated;
    struct stat st;
    if (sys::statAt(parent_, name_.constData(), &st) == 0)
        return Opened::Exists;
    if (errno != ENOENT || sys::stat(parent_, &st) != 0)
        return Opened::NotCreated;
    const bool parentSetgid = (st.st_mode & S_ISGID) != 0;
    umask_ = processUmask();

    const QByteArray staging = randomStagingName();
    if (sys::makeFolder(parent_, staging.constData(), 0700) != 0)
        return Opened::NotCreated;
    testing::runStepHook(testing::Step::StagingNamed);
    top_ = sys::openAt(Call::OpenFolder, parent_, staging.constData(), kFolderFlags, 0);
    // In a folder others may write, the name may hold something else by
    // now (another's folder, or the caller's own, exchanged in): whatever
    // is not the folder just made is left exactly as it is, unnamed by us.
    if (top_ < 0 || !accepted(top_, parentSetgid)) {
        if (top_ >= 0)
            ::close(top_);
        top_ = -1;
        return Opened::NotCreated;
    }
    stagingName_ = staging;
    if (sys::stat(top_, &st) != 0)
        return Opened::NotCreated;
    topDevice_ = st.st_dev;
    topInode_ = st.st_ino;
    // A umask that takes the owner's own bits: the new folder must still be filled.
    if ((st.st_mode & 0700) != 0700 && sys::chmod(top_, (st.st_mode & 07777) | 0700) != 0 && !meansNoModes(errno))
        return Opened::NotCreated;
    testing::runStepHook(testing::Step::StagingMade);
    return Opened::Ready;
}

bool StagingFolder::accepted(int folder, bool parentSetgid)
{
    struct stat st;
    if (sys::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // btrfs (and some FUSE file systems) count no links to folders: 1.
    if (st.st_nlink != 1 && st.st_nlink != 2)
        return false;
    if (keepsModes(folder)) {
        const mode_t made = 0700 & ~umask_;
        const mode_t bits = st.st_mode & 07777;
        // A setgid parent passes its bit on to a new folder.
        if (bits != made && !(parentSetgid && bits == (made | S_ISGID)))
            return false;
    }
    return sys::folderHoldsEntries(folder) == 0;
}

bool StagingFolder::stagingHoldsTop() const
{
    struct stat st;
    return !stagingName_.isEmpty() && sys::statAt(parent_, stagingName_.constData(), &st) == 0
        && sameFile(st, topDevice_, topInode_);
}

bool StagingFolder::recordMade(int parent, std::string_view path, const std::string &name, const struct stat *known)
{
    const size_t slash = path.rfind('/');
    size_t above = kTop;
    if (slash != std::string_view::npos) {
        const auto found = madeFolders_.find(std::string(path.substr(0, slash)));
        if (found == madeFolders_.end())
            return false;
        above = found->second;
    }
    struct stat st;
    if (!known) {
        if (sys::statAt(parent, name.c_str(), &st) != 0)
            return false;
        known = &st;
    }
    const bool folder = S_ISDIR(known->st_mode);
    made_.push_back({name, above, known->st_dev, known->st_ino, folder});
    if (folder)
        madeFolders_.emplace(std::string(path), made_.size() - 1);
    return true;
}

bool StagingFolder::fail()
{
    failed_ = true;
    closeFile();
    return false;
}

int StagingFolder::openFolder(std::string_view path)
{
    if (path.empty())
        return top_;
    if (held_ >= 0 && heldPath_ == path)
        return held_;
    if (held_ >= 0)
        ::close(held_);
    heldPath_.assign(path);
    held_ = sys::openBeneath(top_, heldPath_.c_str());
    return held_;
}

int StagingFolder::parentOf(std::string_view path, std::string &name)
{
    const size_t slash = path.rfind('/');
    name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return openFolder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
}

bool StagingFolder::addFolder(std::string_view path, mode_t mode, const timespec &modified)
{
    if (failed_ || top_ < 0)
        return fail();
    std::string name;
    const int parent = parentOf(path, name);
    // 0700 while it is filled; its own mode comes last.
    if (parent < 0 || sys::makeFolder(parent, name.c_str(), 0700) != 0 || !recordMade(parent, path, name))
        return fail();
    folders_.push_back({std::string(path), {}, mode & ~umask_, modified});
    return true;
}

bool StagingFolder::beginFile(std::string_view path)
{
    if (failed_ || top_ < 0 || file_ >= 0)
        return fail();
    std::string name;
    const int parent = parentOf(path, name);
    if (parent < 0)
        return fail();
    file_ = sys::openAt(Call::OpenNamed, parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    fileOffset_ = 0;
    if (file_ < 0)
        return fail();
    struct stat st;
    if (sys::stat(file_, &st) != 0 || !recordMade(parent, path, name, &st))
        return fail();
    // A large file starts on its way to the disk while the rest is restored,
    // so the flush before publishing has little left to do.
    writeBack_.emplace(file_);
    return true;
}

bool StagingFolder::writeFile(const void *data, size_t size)
{
    if (failed_ || file_ < 0)
        return fail();
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = sys::writeAt(file_, bytes, size, fileOffset_);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return fail();
        }
        bytes += written;
        size -= size_t(written);
        fileOffset_ += written;
    }
    writeBack_->advance(fileOffset_);
    return !writeBack_->failed() || fail();
}

bool StagingFolder::endFile(mode_t mode, const timespec &modified)
{
    if (failed_ || file_ < 0)
        return fail();
    // Access time now, not left alone: exfat-fuse drops a new modification
    // time that comes with UTIME_OMIT.
    const timespec times[2] = {{0, UTIME_NOW}, modified};
    if ((sys::chmod(file_, mode & ~umask_) != 0 && !meansNoModes(errno)) || sys::setTimes(file_, nullptr, times) != 0)
        return fail();
    const int fd = file_;
    file_ = -1;
    return sys::close(fd) == 0 || fail();
}

bool StagingFolder::addLink(std::string_view path, std::string_view target, const timespec &modified)
{
    if (failed_ || top_ < 0)
        return fail();
    // Made last, so that nothing is ever written through one.
    links_.push_back({std::string(path), std::string(target), 0, modified});
    return true;
}

void StagingFolder::setTop(mode_t mode, const timespec &modified)
{
    topMode_ = mode & ~umask_;
    topModified_ = modified;
}

void StagingFolder::closeFile()
{
    if (file_ >= 0)
        ::close(file_);
    file_ = -1;
}

bool StagingFolder::finishTree()
{
    if (failed_ || top_ < 0 || file_ >= 0)
        return false;
    std::string name;
    for (const Deferred &link : links_) {
        const int parent = parentOf(link.path, name);
        const timespec times[2] = {{0, UTIME_NOW}, link.modified};
        // A file system without links (exFAT) fails the restore as a whole.
        if (parent < 0 || sys::makeLink(link.target.c_str(), parent, name.c_str()) != 0
            || !recordMade(parent, link.path, name) || sys::setTimes(parent, name.c_str(), times) != 0)
            return false;
    }
    // Deepest first: a folder's time changes while its entries are made,
    // and its mode may forbid making them.
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Deferred &a, const Deferred &b) { return depthOf(a.path) > depthOf(b.path); });
    for (const Deferred &folder : folders_) {
        const int fd = openFolder(folder.path);
        const timespec times[2] = {{0, UTIME_NOW}, folder.modified};
        if (fd < 0 || (sys::chmod(fd, folder.mode) != 0 && !meansNoModes(errno)) || sys::setTimes(fd, nullptr, times) != 0)
            return false;
    }
    if (held_ >= 0)
        ::close(held_);
    held_ = -1;
    const timespec times[2] = {{0, UTIME_NOW}, topModified_};
    if ((sys::chmod(top_, topMode_) != 0 && !meansNoModes(errno)) || sys::setTimes(top_, nullptr, times) != 0)
        return false;
    // The whole tree on the disk before it has its name: one flush of the
    // file system, not one per file.
    return sys::folderSync(-1, top_) == 0;
}

StagingFolder::Published StagingFolder::publish(const std::function<bool()> &stillWanted)
{
    if (!finishTree()) {
        failed_ = true;
        remove();
        return Published::Failed;
    }
    const auto give = [this](Published result) {
        if (result != Published::Published) {
            failed_ = result == Published::Failed;
            remove();
        }
        return result;
    };
    // The last moment a cancel keeps nothing; from here on signals wait.
    const CommitInProgress noReturn;
    if (stillWanted && !stillWanted())
        return give(Published::Cancelled);
    testing::runStepHook(testing::Step::BeforePublish);
    const char *staging = stagingName_.constData();
    const char *name = name_.constData();
    struct stat st;
    // Something else exchanged in for it is never given the name.
    if (!stagingHoldsTop())
        return give(Published::Failed);
    if (sys::renameNoReplace(parent_, staging, name) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            return give(Published::Appeared);
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return give(Published::Failed);
        // exFAT through FUSE has no atomic way, and a plain rename replaces
        // an empty folder: look, then rename. The instant between is the
        // race the README names.
        if (sys::statAt(parent_, name, &st) == 0)
            return give(Published::Appeared);
        if (errno != ENOENT || sys::rename(parent_, staging, name) != 0)
            return give(Published::Failed);
    }
    // The staging name is no longer ours: never remove anything by it again.
    const QByteArray published = stagingName_;
    stagingName_.clear();
    const int looked = sys::statAt(parent_, name, &st);
    if (looked != 0 && errno != ENOENT) {
        // What holds the name cannot be told: ours, most likely. Take it
        // back as after a failed flush, never empty it where it stands.
        if (sys::renameNoReplace(parent_, name, published.constData()) == 0)
            stagingName_ = published;
        else
            published_ = true;
        return give(Published::Failed);
    }
    if (looked != 0 || !sameFile(st, topDevice_, topInode_)) {
        // Exchanged between the look and the rename: what was renamed is
        // not ours, and goes back where it was.
        if (looked == 0)
            (void)!sys::renameNoReplace(parent_, name, published.constData());
        return give(Published::Failed);
    }
    if (sys::folderSync(parent_, -1) != 0) {
        // Not durable under its name: take it back. Where even that fails,
        // the whole tree stays at the name, and the failure is still reported.
        if (sys::renameNoReplace(parent_, name, published.constData()) == 0)
            stagingName_ = published;
        else
            published_ = true;
        return give(Published::Failed);
    }
    published_ = true;
    return Published::Published;
}

// Iterative, with two descriptors at most, so a tree of any depth the
// restore made goes. Each folder is made private (0700) before its entries
// are looked at: from then on no one else can add, rename or swap anything
// in it, so an entry that is still the one made (device and inode) stays so
// until it is removed. Nothing else is entered, given a mode or removed.
void StagingFolder::removeMade()
{
    (void)!sys::chmod(top_, 0700);
    std::vector<std::vector<size_t>> entries(made_.size() + 1); // the last: the top's
    for (size_t i = 0; i < made_.size(); ++i)
        entries[made_[i].parent == kTop ? made_.size() : made_[i].parent].push_back(i);
    struct Level {
        size_t folder; // index in made_, or made_.size() for the top
        size_t next = 0;
    };
    std::vector<Level> path{{made_.size()}};
    int current = sys::dupFd(top_);
    struct stat st;
    while (current >= 0 && !path.empty()) {
        Level &level = path.back();
        const std::vector<size_t> &list = entries[level.folder];
        if (level.next < list.size()) {
            const size_t index = list[level.next++];
            const Made &entry = made_[index];
            const char *name = entry.name.c_str();
            if (sys::statAt(current, name, &st) != 0 || !sameFile(st, entry.device, entry.inode))
                continue;
            if (!entry.folder) {
                (void)!sys::removeEntry(current, name, 0);
                continue;
            }
            // Its final mode may forbid entering it; a link is refused,
            // never followed (and opening first fails on a 0000 folder).
            if (sys::chmodAt(current, name, 0700) != 0 && !meansNoModes(errno))
                continue;
            const int child = sys::openAt(Call::OpenFolder, current, name, kFolderFlags, 0);
            if (child < 0)
                continue;
            if (sys::stat(child, &st) != 0 || !sameFile(st, entry.device, entry.inode)) {
                ::close(child);
                continue;
            }
            ::close(current);
            current = child;
            path.push_back({index});
            continue;
        }
        // Every entry seen: back up, and remove the folder if it is empty
        // (something left in it keeps it).
        const size_t done = level.folder;
        path.pop_back();
        if (path.empty())
            break;
        const int up = sys::openAt(Call::OpenFolder, current, "..", kFolderFlags, 0);
        ::close(current);
        current = up;
        const size_t above = path.back().folder;
        const bool aboveIsTop = above == made_.size();
        if (current < 0 || sys::stat(current, &st) != 0
            || !sameFile(st, aboveIsTop ? topDevice_ : made_[above].device, aboveIsTop ? topInode_ : made_[above].inode))
            break;
        const Made &entry = made_[done];
        if (sys::statAt(current, entry.name.c_str(), &st) == 0 && sameFile(st, entry.device, entry.inode))
            (void)!sys::removeEntry(current, entry.name.c_str(), AT_REMOVEDIR);
    }
    if (current >= 0)
        ::close(current);
}

void StagingFolder::remove()
{
    closeFile();
    if (held_ >= 0)
        ::close(held_);
    held_ = -1;
    if (top_ >= 0 && !published_) {
        // Through the held descriptor: a link swapped in for the staging
        // folder's name is never followed.
        removeMade();
        if (stagingHoldsTop())
            (void)!sys::removeEntry(parent_, stagingName_.constData(), AT_REMOVEDIR);
    }
    stagingName_.clear();
    made_.clear();
    madeFolders_.clear();
    if (top_ >= 0)
        ::close(top_);
    top_ = -1;
    if (parent_ >= 0)
        ::close(parent_);
    parent_ = -1;
}

} // namespace vardelin::files
