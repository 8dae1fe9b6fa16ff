// SPDX-License-Identifier: MIT
#include "files/staging_folder.h"

#include "files/file_mode.h"
#include "files/system_calls.h"
#include "files/temporary_names.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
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

// Empties a folder of the tree, never following a link: each entry is
// looked at and removed relative to the folder's descriptor.
bool removeContents(int folder)
{
    std::vector<std::string> names;
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    bool removed = true;
    for (const std::string &name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            removed = false;
            continue;
        }
        int flags = 0;
        if (S_ISDIR(st.st_mode)) {
            // Its final mode may already be set, and may forbid this.
            (void)!::fchmodat(folder, name.c_str(), 0700, 0);
            const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            removed = child >= 0 && removeContents(child) && removed;
            if (child >= 0)
                ::close(child);
            flags = AT_REMOVEDIR;
        }
        removed = sys::removeEntry(folder, name.c_str(), flags) == 0 && removed;
    }
    return removed;
}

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
    if (::fstatat(parent_, name_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Opened::Exists;
    if (errno != ENOENT)
        return Opened::NotCreated;

    const QByteArray staging = randomStagingName();
    if (sys::makeFolder(parent_, staging.constData(), 0700) != 0)
        return Opened::NotCreated;
    stagingName_ = staging;
    top_ = sys::openAt(Call::OpenFolder, parent_, staging.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // Someone who swapped the new folder for their own, in a folder shared
    // without the sticky bit, gets nothing written into theirs.
    if (top_ < 0 || ::fstat(top_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (top_ >= 0)
            ::close(top_);
        top_ = -1;
        stagingName_.clear(); // not ours to remove
        return Opened::NotCreated;
    }
    topDevice_ = st.st_dev;
    topInode_ = st.st_ino;
    if ((st.st_mode & 07777) != 0700 && sys::chmod(top_, 0700) != 0 && !meansNoModes(errno))
        return Opened::NotCreated;
    testing::runStepHook(testing::Step::StagingMade);
    return Opened::Ready;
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
    if (parent < 0 || sys::makeFolder(parent, name.c_str(), 0700) != 0)
        return fail();
    folders_.push_back({std::string(path), {}, mode, modified});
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
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if ((sys::chmod(file_, mode) != 0 && !meansNoModes(errno)) || sys::setTimes(file_, nullptr, times) != 0)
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
    topMode_ = mode;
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
        const timespec times[2] = {{0, UTIME_OMIT}, link.modified};
        // A file system without links (exFAT) fails the restore as a whole.
        if (parent < 0 || sys::makeLink(link.target.c_str(), parent, name.c_str()) != 0
            || sys::setTimes(parent, name.c_str(), times) != 0)
            return false;
    }
    // Deepest first: a folder's time changes while its entries are made,
    // and its mode may forbid making them.
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Deferred &a, const Deferred &b) { return depthOf(a.path) > depthOf(b.path); });
    for (const Deferred &folder : folders_) {
        const int fd = openFolder(folder.path);
        const timespec times[2] = {{0, UTIME_OMIT}, folder.modified};
        if (fd < 0 || (sys::chmod(fd, folder.mode) != 0 && !meansNoModes(errno)) || sys::setTimes(fd, nullptr, times) != 0)
            return false;
    }
    if (held_ >= 0)
        ::close(held_);
    held_ = -1;
    const timespec times[2] = {{0, UTIME_OMIT}, topModified_};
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
    if (sys::renameNoReplace(parent_, staging, name) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            return give(Published::Appeared);
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return give(Published::Failed);
        // exFAT through FUSE has no atomic way, and a plain rename replaces
        // an empty folder: look, then rename. The instant between is the
        // race the README names.
        if (::fstatat(parent_, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return give(Published::Appeared);
        if (errno != ENOENT || sys::rename(parent_, staging, name) != 0)
            return give(Published::Failed);
    }
    // The staging name is no longer ours: never remove anything by it again.
    const QByteArray published = stagingName_;
    stagingName_.clear();
    if (::fstatat(parent_, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, topDevice_, topInode_)) {
        // Someone moved it on at once: what is at the name is not ours.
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

void StagingFolder::remove()
{
    closeFile();
    if (held_ >= 0)
        ::close(held_);
    held_ = -1;
    if (top_ >= 0 && !published_) {
        // Through the held descriptor: a link swapped in for the staging
        // folder's name is never followed.
        (void)!::fchmod(top_, 0700);
        removeContents(top_);
        struct stat st;
        if (!stagingName_.isEmpty() && ::fstatat(parent_, stagingName_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(st, topDevice_, topInode_))
            sys::removeEntry(parent_, stagingName_.constData(), AT_REMOVEDIR);
    }
    stagingName_.clear();
    if (top_ >= 0)
        ::close(top_);
    top_ = -1;
    if (parent_ >= 0)
        ::close(parent_);
    parent_ = -1;
}

} // namespace vardelin::files
