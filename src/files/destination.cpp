// SPDX-License-Identifier: MIT
#include "files/destination.h"

#include "files/file_metadata.h"
#include "files/file_mode.h"
#include "files/folder_trust.h"
#include "files/system_calls.h"
#include "files/temporary_names.h"

#include <QFile>

#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardelin::files {

namespace {

#ifndef O_PATH // not Linux: a descriptor that can be read serves to hold a file
#define O_PATH O_RDONLY
#endif

// Errors that mean "this call does not exist here", after which the next
// rung of the ladder is tried. Anything else is a real failure.
bool notSupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

enum class Kind { Absent, Regular, Other, Unknown };

Kind kindAt(int folder, const char *name, struct stat *found = nullptr)
{
    struct stat st {};
    if (sys::statAt(folder, name, &st) != 0)
        return errno == ENOENT ? Kind::Absent : Kind::Unknown;
    if (found)
        *found = st;
    return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QByteArray randomTemporaryName()
{
    // Unguessable, so no one can place a link or file there in advance.
    const quint64 random = QRandomGenerator::system()->generate64();
    return ".vardelin-" + QByteArray::number(random, 16).rightJustified(16, '0') + ".tmp";
}

// The path the kernel reached when it opened fd, or nothing where it cannot say.
std::optional<QByteArray> pathOfOpenFile(int fd, const QByteArray &fallbackPath)
{
#ifdef __linux__
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n > 0 && n < ssize_t(sizeof target) && target[0] == '/')
        return QByteArray(target, qsizetype(n));
#elif defined(F_GETPATH)
    char target[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, target) == 0)
        return QByteArray(target);
#endif
    // Checked against the descriptor by the caller, so a path resolved here
    // can only confirm what the kernel opened.
    char resolved[PATH_MAX];
    if (::realpath(fallbackPath.constData(), resolved))
        return QByteArray(resolved);
    return std::nullopt;
}

// The path as given, less its last component, for the kernel to resolve:
// no text cleaning, so "link/.." is the link's parent, as the kernel has it.
void splitPath(const QByteArray &path, QByteArray &folder, QByteArray &name)
{
    const qsizetype slash = path.lastIndexOf('/');
    folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    name = path.mid(slash + 1);
}

} // namespace

struct Destination::State {
    // Routes the stream's writes to the temporary file, at their offsets.
    class Device : public QIODevice {
    public:
        explicit Device(State &state) : state_(state) {}
        bool isSequential() const override { return false; }
        qint64 size() const override { return state_.end; }

    protected:
        qint64 readData(char *, qint64) override { return -1; }
        qint64 writeData(const char *data, qint64 size) override
        {
            return state_.writeAt(pos(), data, size) ? size : -1;
        }

    private:
        State &state_;
    };

    enum class Temporary { None, Unnamed, Named };
    enum class LinkMethod { EmptyPath, Proc };
    enum class Attempt { Done, Raced };

    QByteArray path;
    Consent consent;
    bool mayReplaceAnyFile = false;
    QByteArray folderPath; // as opened, to name a file set aside
    QByteArray name;
    int folder = -1;
    bool folderReadable = false;
    bool lookFailed = false; // the folder or the name could not be looked at
    int fileSystem = -1;  // where the folder cannot be read: flushed through this
    int fd = -1;
    Temporary temporary = Temporary::None;
    LinkMethod linkMethod = LinkMethod::EmptyPath;
    QByteArray temporaryName; // while the work has a name of its own
    struct stat written {}; // the temporary file's identity
    mode_t newFileMode = 0600;
    qint64 end = 0;
    bool failed = false;
    bool probeStuck = false;
    bool committed = false;
    QByteArray setAside; // where the file that was at the name was left
    std::optional<WriteBack> writeBack;
    Device device{*this};

    ~State()
    {
        abandon();
        closeQuietly(fileSystem);
        closeQuietly(folder);
    }

    static void closeQuietly(int &descriptor)
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

    bool writeAt(qint64 offset, const char *data, qint64 size)
    {
        if (failed || fd < 0)
            return false;
        for (qint64 done = 0; done < size;) {
            const ssize_t n = sys::writeAt(fd, data + done, size_t(size - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed = true;
                return false;
            }
            done += n;
        }
        end = std::max(end, offset + size);
        writeBack->advance(end);
        return true;
    }

    bool openFolder(const QByteArray &at)
    {
        closeQuietly(folder);
        folder = sys::openAt(Call::OpenFolder, AT_FDCWD, at.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        folderReadable = folder >= 0;
        // A folder that may be written and searched but not read is still a
        // folder to write in; its flush then goes through the file system.
        if (folder < 0 && errno == EACCES)
            folder = sys::openAt(Call::OpenPath, AT_FDCWD, at.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        struct stat st {};
        if (folder < 0 || sys::stat(folder, &st) != 0) {
            closeQuietly(folder);
            return false;
        }
        folderPath = at;
        return true;
    }

    // Whether what is at the name (st, not followed) was put there by the
    // caller or by someone only they trust; asked afresh each time, as the
    // folder's mode and owner may change too. A look only, so not through
    // the seam.
    bool trusted(const struct stat &st) const
    {
        struct stat now {};
        return ::fstat(folder, &now) == 0 && isTrustedEntry(folder, now, st.st_uid);
    }

    // Whether the file st at the name may be replaced at all: the one agreed
    // to, or any with --force, and never one a third user could have put
    // there, even then.
    bool mayReplace(const struct stat &st) const
    {
        return trusted(st) && (consent.covers(st) || mayReplaceAnyFile);
    }

    // What the work takes on when it replaces st: the agreed file's mode
    // and ACL where that file is the caller's (for root, its group too), and
    // all of it, owner included, where root replaces a user's file in that
    // user's own folder. Otherwise a new file's mode, the caller its owner.
    std::optional<FileMetadata> metadataReplacing(const struct stat &st) const
    {
        const uid_t caller = ::geteuid();
        if (!consent.covers(st))
            return FileMetadata(newFileMode);
        if (st.st_uid == caller)
            return FileMetadata::of(consent.descriptor(), caller == 0);
        struct stat here {};
        if (caller == 0 && ::fstat(folder, &here) == 0 && here.st_uid == st.st_uid)
            return FileMetadata::of(consent.descriptor(), true);
        return FileMetadata(newFileMode);
    }

    CheckResult check()
    {
        QByteArray folderGiven;
        splitPath(path, folderGiven, name);
        if (name.isEmpty() || name == "." || name == "..")
            return CheckResult::NotRegular;
        // A folder or a name that cannot be looked at fails the work in
        // open(), as a write failure, once the file's own verdict is known.
        if (!openFolder(folderGiven)) {
            lookFailed = true;
            return CheckResult::Usable;
        }
        struct stat st {};
        switch (kindAt(folder, name.constData(), &st)) {
        case Kind::Absent:
            return CheckResult::Usable;
        case Kind::Unknown:
            lookFailed = true;
            return CheckResult::Usable;
        case Kind::Regular:
            return mayReplace(st) ? CheckResult::Usable : CheckResult::Refused;
        case Kind::Other:
            break;
        }
        if (!S_ISLNK(st.st_mode) || !consent.agreedToAFile())
            return CheckResult::NotRegular;
        // Only the caller's own link, the very one agreed to, is followed:
        // another user's could aim the work at any file the caller may
        // replace, wherever fs.protected_symlinks does not reach.
        if (st.st_uid != ::geteuid() || !consent.coversLink(st))
            return CheckResult::NotRegular;
        // A link counts only where its target is the agreed file. The kernel
        // follows it once, here; fs.protected_symlinks applies.
        int target = sys::openAt(Call::OpenPath, folder, name.constData(), O_PATH | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        struct stat reached {};
        std::optional<QByteArray> reachedPath;
        if (target >= 0 && sys::stat(target, &reached) == 0 && S_ISREG(reached.st_mode) && consent.covers(reached))
            reachedPath = pathOfOpenFile(target, path);
        closeQuietly(target);
        if (!reachedPath)
            return CheckResult::NotRegular;
        // From here on, the target's own folder and name.
        QByteArray targetFolder;
        splitPath(*reachedPath, targetFolder, name);
        struct stat there {};
        if (!openFolder(targetFolder) || kindAt(folder, name.constData(), &there) != Kind::Regular
            || !sameFile(there, reached))
            return CheckResult::NotRegular;
        return mayReplace(there) ? CheckResult::Usable : CheckResult::Refused;
    }

    bool open(Contents contents, qint64 expectedSize)
    {
        if (lookFailed || folder < 0 || fd >= 0)
            return false;
        newFileMode = contents == Contents::Secret ? 0600 : defaultFileMode();
        const Opening unnamed = openUnnamed();
        if (unnamed == Opening::Failed || (unnamed == Opening::Unsupported && !openNamed()))
            return false;
        if (sys::stat(fd, &written) != 0) {
            abandon();
            return false;
        }
        if (expectedSize > 0 && sys::allocate(fd, off_t(expectedSize)) != 0 && !notSupported(errno)) {
            abandon(); // a full disk, before any work
            return false;
        }
        if (!folderReadable && (fileSystem = sys::dupFd(fd)) < 0) {
            abandon();
            return false;
        }
        writeBack.emplace(fd);
        device.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        return true;
    }

    // An unnamed file, with the way to name it decided now: a file that
    // cannot be named later would strand finished work.
    enum class Opening { Opened, Unsupported, Failed };
    Opening openUnnamed()
    {
#ifdef O_TMPFILE
        fd = sys::openAt(Call::OpenTmpFile, folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            return notSupported(errno) || errno == EISDIR ? Opening::Unsupported : Opening::Failed;
        temporary = Temporary::Unnamed;
        for (const LinkMethod method : {LinkMethod::EmptyPath, LinkMethod::Proc}) {
            linkMethod = method;
            if (canLink())
                return probeStuck ? Opening::Failed : Opening::Opened;
        }
        closeQuietly(fd);
        temporary = Temporary::None;
#endif
        return Opening::Unsupported;
    }

    // Tried on a throwaway unnamed file: an unnamed file can be linked once
    // only, and the work's must keep that for its commit.
    bool canLink()
    {
#ifdef O_TMPFILE
        int probe = sys::openAt(Call::OpenProbe, folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (probe < 0)
            return false;
        const QByteArray probeName = randomTemporaryName();
        std::swap(probe, fd);
        recordTemporary(folder, probeName.constData());
        const bool linked = link(probeName.constData()) == 0;
        // A folder that will not take back a name just made is failing:
        // stop before any work rather than leave more behind.
        if (linked && !removeName(probeName.constData()))
            probeStuck = true;
        forgetTemporary();
        std::swap(probe, fd);
        ::close(probe);
        return linked;
#else
        return false;
#endif
    }

    bool openNamed()
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            temporaryName = randomTemporaryName();
            recordTemporary(folder, temporaryName.constData());
            fd = sys::openAt(Call::OpenNamed, folder, temporaryName.constData(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                temporary = Temporary::Named;
                return true;
            }
            forgetTemporary();
            temporaryName.clear();
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    int link(const char *to)
    {
        return linkMethod == LinkMethod::EmptyPath ? sys::linkEmptyPath(fd, folder, to) : sys::linkProc(fd, folder, to);
    }

    bool closeFile()
    {
        const int closing = std::exchange(fd, -1);
        return closing < 0 || sys::close(closing) == 0;
    }

    bool syncFolder() { return sys::folderSync(folderReadable ? folder : -1, fileSystem) == 0; }

    // One more try on failure: the name is one this layer made.
    bool removeName(const char *at)
    {
        return sys::unlink(folder, at) == 0 || errno == ENOENT || sys::unlink(folder, at) == 0;
    }

    // Removes name only while it still names the work, never another file.
    void removeIfOurs(const char *at)
    {
        struct stat st {};
        if (kindAt(folder, at, &st) == Kind::Regular && sameFile(st, written))
            sys::unlink(folder, at);
    }

    void abandon()
    {
        closeFile();
        if (temporary == Temporary::Named || !temporaryName.isEmpty()) {
            removeIfOurs(temporaryName.constData());
            forgetTemporary();
            temporaryName.clear();
        }
        temporary = Temporary::None;
        device.close();
    }

    CommitResult fail(CommitResult result)
    {
        abandon();
        return result;
    }

    CommitResult commit(const std::function<bool()> &stillWanted)
    {
        if (fd < 0 || failed || committed)
            return fail(CommitResult::Failed);
        testing::runStepHook(testing::Step::BeforeCommit);
        if (writeBack->failed() || sys::dataSync(fd) != 0)
            return fail(CommitResult::Failed);
        // The last moment a cancel keeps nothing; from here on signals wait.
        const CommitInProgress noReturn;
        if (stillWanted && !stillWanted())
            return fail(CommitResult::Cancelled);
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<CommitResult> result;
            struct stat st {};
            switch (kindAt(folder, name.constData(), &st)) {
            case Kind::Other:
                return fail(CommitResult::NotRegular);
            case Kind::Unknown:
                return fail(CommitResult::Failed);
            case Kind::Regular:
                if (!mayReplace(st))
                    return fail(CommitResult::Appeared);
                result = replace(st);
                break;
            case Kind::Absent:
                result = create();
                break;
            }
            if (result) {
                committed = *result == CommitResult::Committed;
                return committed ? *result : fail(*result);
            }
            // The name changed under us: decide again by what is there now.
        }
        return fail(CommitResult::Failed);
    }

    // The work no longer has a name of its own.
    void renamed()
    {
        forgetTemporary();
        temporaryName.clear();
        temporary = Temporary::None;
    }

    // The file that was at the name could not be put back: it stays, under
    // a name the message gives. The work is never removed from under it.
    CommitResult notUndone(const QByteArray &oldFileAt)
    {
        setAside = oldFileAt;
        return CommitResult::NotUndone;
    }

    // The work, at the name, gets its final mode, ACL and owner, and the
    // name is made durable.
    bool settle(const FileMetadata &metadata)
    {
        return metadata.applyTo(fd, written.st_mode) && closeFile() && syncFolder();
    }

    // Where the file system has no atomic way (exFAT through FUSE): look,
    // then rename. The instant between is the race the README names.
    std::optional<CommitResult> renameIfStill(Kind expected)
    {
        if (kindAt(folder, name.constData()) != expected)
            return std::nullopt;
        if (sys::rename(folder, temporaryName.constData(), name.constData()) != 0)
            return CommitResult::Failed;
        renamed();
        return CommitResult::Committed;
    }

    // Where there is no exchange (exFAT through FUSE): the old file steps
    // aside under a name of its own, so that a failed flush can put it back.
    std::optional<CommitResult> replaceByRenames(const struct stat &old, const FileMetadata &metadata)
    {
        if (kindAt(folder, name.constData()) != Kind::Regular)
            return std::nullopt;
        const QByteArray aside = randomTemporaryName();
        if (sys::rename(folder, name.constData(), aside.constData()) != 0)
            return CommitResult::Failed;
        struct stat moved {};
        if (kindAt(folder, aside.constData(), &moved) != Kind::Regular || !sameFile(moved, old)) {
            // Another file came in between the look and the rename: back, and decide again.
            if (sys::rename(folder, aside.constData(), name.constData()) != 0)
                return notUndone(aside);
            return std::nullopt;
        }
        if (sys::rename(folder, temporaryName.constData(), name.constData()) != 0)
            return sys::rename(folder, aside.constData(), name.constData()) == 0 ? CommitResult::Failed
                                                                                : notUndone(aside);
        if (!settle(metadata)) {
            if (sys::rename(folder, name.constData(), temporaryName.constData()) != 0
                || sys::rename(folder, aside.constData(), name.constData()) != 0)
                return notUndone(aside);
            syncFolder();
            return CommitResult::Failed; // abandon() removes the work
        }
        renamed();
        if (!removeName(aside.constData()))
            setAside = aside; // the commit stands; the message says where the old file is
        syncFolder(); // settles the old file's removal only
        return CommitResult::Committed;
    }

    // A new name: never replaces what appears there. Nothing: raced.
    std::optional<CommitResult> create()
    {
        if (temporary == Temporary::Unnamed) {
            if (link(name.constData()) != 0)
                return errno == EEXIST ? std::nullopt : std::optional(CommitResult::Failed);
        } else {
            if (sys::renameNoReplace(folder, temporaryName.constData(), name.constData()) != 0) {
                if (errno == EEXIST)
                    return std::nullopt;
                if (!notSupported(errno))
                    return CommitResult::Failed;
                if (const auto renamed = renameIfStill(Kind::Absent); renamed != CommitResult::Committed)
                    return renamed;
            }
            renamed();
        }
        temporary = Temporary::None;
        if (!settle(FileMetadata(newFileMode))) {
            removeIfOurs(name.constData());
            return CommitResult::Failed;
        }
        return CommitResult::Committed;
    }

    // Puts the old file back at the name after an exchange.
    bool swapBack()
    {
        if (sys::renameExchange(folder, temporaryName.constData(), name.constData()) != 0)
            return false;
        syncFolder();
        return true;
    }

    // Over a regular file: swapped in, so a failed flush can swap it back.
    // The work is 0600 under its temporary name; it gets its final mode only
    // once it holds the name.
    std::optional<CommitResult> replace(const struct stat &old)
    {
        const std::optional<FileMetadata> metadata = metadataReplacing(old);
        if (!metadata)
            return CommitResult::Failed;
        if (temporary == Temporary::Unnamed) {
            // The swap needs a name to swap with.
            for (int attempt = 0; temporaryName.isEmpty() && attempt < 8; ++attempt) {
                const QByteArray candidate = randomTemporaryName();
                recordTemporary(folder, candidate.constData());
                if (link(candidate.constData()) == 0) {
                    temporaryName = candidate;
                } else {
                    forgetTemporary();
                    if (errno != EEXIST)
                        return CommitResult::Failed;
                }
            }
            if (temporaryName.isEmpty())
                return CommitResult::Failed;
            temporary = Temporary::Named;
        }
        if (sys::renameExchange(folder, temporaryName.constData(), name.constData()) != 0) {
            if (errno == ENOENT && kindAt(folder, name.constData()) == Kind::Absent)
                return std::nullopt; // gone meanwhile: create instead
            if (!notSupported(errno))
                return CommitResult::Failed;
            return replaceByRenames(old, *metadata);
        }
        // The old file now has the temporary name. Another file that came in
        // between the look and the swap goes back, and the choice is made again.
        struct stat swapped {};
        if (kindAt(folder, temporaryName.constData(), &swapped) != Kind::Regular || !sameFile(swapped, old))
            return swapBack() ? std::nullopt : std::optional(notUndone(temporaryName));
        if (!settle(*metadata))
            return swapBack() ? CommitResult::Failed : notUndone(temporaryName); // abandon() removes the work
        if (!removeName(temporaryName.constData()))
            setAside = temporaryName; // the commit stands; the message says where the old file is
        renamed();
        // The new name is already durable; this settles the old file's removal.
        syncFolder();
        return CommitResult::Committed;
    }

    // A look only, so not through the seam: a file the look cannot reach is
    // an error, never taken for another file.
    std::optional<bool> holdsFile(int other) const
    {
        struct stat opened {}, there {};
        if (folder < 0 || ::fstat(other, &opened) != 0)
            return std::nullopt;
        if (::fstatat(folder, name.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? std::optional(false) : std::nullopt;
        return sameFile(opened, there);
    }

    // Also a look only: up from the folder the work is named in, by "..",
    // as the kernel has it, until the root, which is its own parent.
    std::optional<bool> liesIn(dev_t device, ino_t inode) const
    {
        struct stat root {}, at {}, up {};
        root.st_dev = device;
        root.st_ino = inode;
        if (folder < 0)
            return std::nullopt;
        int current = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (current < 0 || ::fstat(current, &at) != 0) {
            closeQuietly(current);
            return std::nullopt;
        }
        for (;;) {
            if (sameFile(at, root)) {
                ::close(current);
                return true;
            }
            // O_PATH: a folder on the way that may not be listed is still passed.
            int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(current);
            if (parent < 0 || ::fstat(parent, &up) != 0) {
                closeQuietly(parent);
                return std::nullopt;
            }
            if (sameFile(up, at)) {
                ::close(parent);
                return false;
            }
            current = parent;
            at = up;
        }
    }
};

Destination::Destination(const QString &path, Consent consent, bool mayReplaceAnyFile)
    : state_(std::make_unique<State>())
{
    state_->path = QFile::encodeName(path);
    state_->consent = std::move(consent);
    state_->mayReplaceAnyFile = mayReplaceAnyFile;
}

Destination::Destination(const QString &path, bool mayReplaceAnyFile) : Destination(path, Consent(), mayReplaceAnyFile)
{
}

Destination::~Destination() = default;

CheckResult Destination::check()
{
    testing::runStepHook(testing::Step::BeforeCheck);
    const CheckResult result = state_->check();
    testing::runStepHook(testing::Step::AfterCheck);
    return result;
}

bool Destination::open(Contents contents, qint64 expectedSize)
{
    const bool opened = state_->open(contents, expectedSize);
    testing::runStepHook(testing::Step::AfterOpen);
    return opened;
}

QIODevice &Destination::device() { return state_->device; }

bool Destination::write(QByteArrayView data) { return state_->device.write(data.data(), data.size()) == data.size(); }

CommitResult Destination::commit(const std::function<bool()> &stillWanted) { return state_->commit(stillWanted); }

void Destination::abandon() { state_->abandon(); }

std::optional<bool> Destination::holdsFile(int fd) const { return state_->holdsFile(fd); }

std::optional<bool> Destination::liesIn(dev_t device, ino_t inode) const
{
    return state_->liesIn(device, inode);
}

QString Destination::setAside() const
{
    if (state_->setAside.isEmpty())
        return {};
    const QByteArray &folder = state_->folderPath;
    return QFile::decodeName(folder == "/" ? "/" + state_->setAside : folder + "/" + state_->setAside);
}

} // namespace vardelin::files
