// SPDX-License-Identifier: MIT
#include "files/destination.h"

#include "files/file_mode.h"
#include "files/system_calls.h"
#include "files/temporary_names.h"

#include <QFile>
#include <QFileInfo>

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
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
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

void splitPath(const QByteArray &path, QByteArray &folder, QByteArray &name)
{
    const qsizetype slash = path.lastIndexOf('/');
    folder = slash <= 0 ? QByteArray("/") : path.left(slash);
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
    bool mayReplaceAnyFile;
    QByteArray name;
    int folder = -1;
    bool folderReadable = false;
    int fileSystem = -1;  // where the folder cannot be read: flushed through this
    int checked = -1;     // the file at the name when checked, held so its identity holds
    bool existed = false;
    int fd = -1;
    Temporary temporary = Temporary::None;
    LinkMethod linkMethod = LinkMethod::EmptyPath;
    QByteArray temporaryName; // while the work has a name of its own
    struct stat written {}; // the temporary file's identity
    mode_t finalMode = 0600;
    qint64 end = 0;
    bool failed = false;
    bool probeStuck = false;
    bool committed = false;
    std::optional<WriteBack> writeBack;
    Device device{*this};

    ~State()
    {
        abandon();
        closeQuietly(checked);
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

    bool openFolder(const QByteArray &folderPath)
    {
        closeQuietly(folder);
        folder = sys::openAt(Call::OpenFolder, AT_FDCWD, folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        folderReadable = folder >= 0;
        // A folder that may be written and searched but not read is still a
        // folder to write in; its flush then goes through the file system.
        if (folder < 0 && errno == EACCES)
            folder = ::open(folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return folder >= 0;
    }

    CheckResult check()
    {
        const QByteArray absolute = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absoluteFilePath());
        QByteArray folderPath;
        splitPath(absolute, folderPath, name);
        if (name.isEmpty() || name == "." || name == "..")
            return CheckResult::NotRegular;
        // A folder that cannot be opened fails the work later, as a write failure.
        if (!openFolder(folderPath))
            return CheckResult::Usable;
        struct stat st {};
        switch (kindAt(folder, name.constData(), &st)) {
        case Kind::Absent:
        case Kind::Unknown:
            return CheckResult::Usable;
        case Kind::Regular:
            checked = ::openat(folder, name.constData(), O_PATH | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            break;
        case Kind::Other:
            if (!S_ISLNK(st.st_mode))
                return CheckResult::NotRegular;
            // The kernel follows the link once, here; fs.protected_symlinks applies.
            checked = ::openat(folder, name.constData(), O_PATH | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            break;
        }
        struct stat target {};
        if (checked < 0 || ::fstat(checked, &target) != 0 || !S_ISREG(target.st_mode))
            return CheckResult::NotRegular;
        if (S_ISLNK(st.st_mode)) {
            // From here on, the target's own folder and name.
            const std::optional<QByteArray> reached = pathOfOpenFile(checked, absolute);
            if (!reached)
                return CheckResult::NotRegular;
            splitPath(*reached, folderPath, name);
            struct stat there {};
            if (!openFolder(folderPath) || kindAt(folder, name.constData(), &there) != Kind::Regular
                || !sameFile(there, target))
                return CheckResult::NotRegular;
        }
        existed = true;
        return CheckResult::Usable;
    }

    bool open(Contents contents, qint64 expectedSize)
    {
        if (folder < 0 || fd >= 0)
            return false;
        if (existed) {
            struct stat st {};
            if (::fstat(checked, &st) != 0)
                return false;
            finalMode = st.st_mode & 07777; // a replaced file keeps its mode
        } else {
            finalMode = contents == Contents::Secret ? 0600 : defaultFileMode();
        }
        const Opening unnamed = openUnnamed();
        if (unnamed == Opening::Failed || (unnamed == Opening::Unsupported && !openNamed()))
            return false;
        if (::fstat(fd, &written) != 0) {
            abandon();
            return false;
        }
        if (expectedSize > 0 && sys::allocate(fd, off_t(expectedSize)) != 0 && !notSupported(errno)) {
            abandon(); // a full disk, before any work
            return false;
        }
        if (!folderReadable && (fileSystem = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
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
        int probe = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
        return ::unlinkat(folder, at, 0) == 0 || errno == ENOENT || ::unlinkat(folder, at, 0) == 0;
    }

    // Removes name only while it still names the work, never another file.
    void removeIfOurs(const char *at)
    {
        struct stat st {};
        if (kindAt(folder, at, &st) == Kind::Regular && sameFile(st, written))
            ::unlinkat(folder, at, 0);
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
        if (finalMode != 0600 && sys::chmod(fd, finalMode) != 0 && !meansNoModes(errno))
            return fail(CommitResult::Failed);
        // The last moment a cancel keeps nothing; from here on signals wait.
        const CommitInProgress noReturn;
        if (stillWanted && !stillWanted())
            return fail(CommitResult::Cancelled);
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<CommitResult> result;
            switch (kindAt(folder, name.constData())) {
            case Kind::Other:
                return fail(CommitResult::NotRegular);
            case Kind::Unknown:
                return fail(CommitResult::Failed);
            case Kind::Regular:
                if (!existed && !mayReplaceAnyFile)
                    return fail(CommitResult::Appeared);
                result = replace();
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
    std::optional<CommitResult> replaceByRenames()
    {
        if (kindAt(folder, name.constData()) != Kind::Regular)
            return std::nullopt;
        const QByteArray aside = randomTemporaryName();
        if (sys::rename(folder, name.constData(), aside.constData()) != 0)
            return CommitResult::Failed;
        if (sys::rename(folder, temporaryName.constData(), name.constData()) != 0) {
            sys::rename(folder, aside.constData(), name.constData());
            return CommitResult::Failed;
        }
        if (!syncFolder()) {
            if (sys::rename(folder, name.constData(), temporaryName.constData()) == 0)
                sys::rename(folder, aside.constData(), name.constData());
            return CommitResult::Failed; // abandon() removes the work
        }
        renamed();
        removeName(aside.constData());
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
            if (!closeFile())
                return CommitResult::Failed;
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
        if (!closeFile() || !syncFolder()) {
            removeIfOurs(name.constData());
            return CommitResult::Failed;
        }
        return CommitResult::Committed;
    }

    // Over a regular file: swapped in, so a failed flush can swap it back.
    std::optional<CommitResult> replace()
    {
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
        if (!closeFile())
            return CommitResult::Failed;
        if (sys::renameExchange(folder, temporaryName.constData(), name.constData()) != 0) {
            if (errno == ENOENT && kindAt(folder, name.constData()) == Kind::Absent)
                return std::nullopt; // gone meanwhile: create instead
            if (!notSupported(errno))
                return CommitResult::Failed;
            return replaceByRenames();
        }
        // The old file now has the temporary name.
        if (!syncFolder()) {
            if (sys::renameExchange(folder, temporaryName.constData(), name.constData()) == 0)
                syncFolder();
            return CommitResult::Failed; // abandon() removes the work, wherever it is now ours
        }
        removeName(temporaryName.constData()); // the commit stands even if the old file lingers
        renamed();
        // The new name is already durable; this settles the old file's removal.
        syncFolder();
        return CommitResult::Committed;
    }
};

Destination::Destination(const QString &path, bool mayReplaceAnyFile) : state_(std::make_unique<State>())
{
    state_->path = QFile::encodeName(path);
    state_->mayReplaceAnyFile = mayReplaceAnyFile;
}

Destination::~Destination() = default;

CheckResult Destination::check()
{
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

} // namespace vardelin::files
