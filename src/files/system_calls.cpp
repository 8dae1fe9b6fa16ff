// SPDX-License-Identifier: MIT
#include "files/system_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef VARDELIN_HAVE_ACL
#include <sys/acl.h>
#endif
#ifdef __linux__
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <stdio.h> // renameat2
#endif

namespace vardelin::files {

namespace {

// Guards pendingFaults, applied and stepHook, since calls may come from several threads at once;
// every read or write of those three takes this lock.
std::mutex seamMutex;
// Faults from setFaults, searched front to back: for a given Call only the first entry naming it
// is consulted until that entry fires and is erased.
std::vector<testing::Fault> pendingFaults;
// Counts faults that have been erased after firing. A shortWrite fault counts only on its second
// firing, when it is finally removed.
int applied = 0;
std::function<void(testing::Step)> stepHook;

// The error to fail this call with, if a test asked for one.
int injected(Call call, bool *shortWrite = nullptr)
{
    std::lock_guard lock(seamMutex);
    // A skip on the first matching entry shields the later entries of the same Call. Example: skip
    // 2 lets two calls through and fails the third.
    for (auto fault = pendingFaults.begin(); fault != pendingFaults.end(); ++fault) {
        if (fault->call != call)
            continue;
        if (fault->skip > 0) {
            --fault->skip;
            return 0;
        }
        const int error = fault->error;
        if (shortWrite)
            *shortWrite = fault->shortWrite;
        // A short-write fault fires twice: first writeAt writes half and returns that count, then
        // the entry stays with shortWrite cleared, so the next Write fails outright with the same
        // error and the entry is erased.
        if (shortWrite && *shortWrite) {
            fault->shortWrite = false; // the half goes through; the rest fails next time
        } else {
            pendingFaults.erase(fault);
            ++applied;
        }
        return error;
    }
    return 0;
}

// Mirrors the system-call convention: errno holds the error and the result is -1, which also suits
// fileSystemType's long result.
int fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

namespace sys {

// The Call is passed in because several kinds of open (temporary, named, path, probe) share this
// one wrapper, and a fault must hit only the kind it names.
int openAt(Call call, int folder, const char *name, int flags, mode_t mode)
{
    if (const int error = injected(call))
        return fail(error);
    return ::openat(folder, name, flags, mode);
}

// pwrite takes the offset explicitly, so the descriptor's own offset is never moved. A size under
// 2 cannot be halved, so that fault fails the call outright; size 5 would write 2 bytes.
ssize_t writeAt(int fd, const void *data, size_t size, off_t offset)
{
    bool shortWrite = false;
    if (const int error = injected(Call::Write, &shortWrite)) {
        if (!shortWrite || size < 2)
            return fail(error);
        size /= 2;
    }
    return ::pwrite(fd, data, size, offset);
}

// ENOSYS off Linux is what WriteBack::advance takes as "nothing to keep pace with" and stops
// calling.
int syncRange(int fd, off_t offset, off_t size, unsigned int flags)
{
    if (const int error = injected(Call::SyncRange))
        return fail(error);
#ifdef __linux__
    return ::sync_file_range(fd, offset, size, flags);
#else
    (void)fd, (void)offset, (void)size, (void)flags;
    return fail(ENOSYS);
#endif
}

int dataSync(int fd)
{
    if (const int error = injected(Call::DataSync))
        return fail(error);
#if defined(__APPLE__)
    // Only F_FULLFSYNC reaches the medium on macOS.
    return ::fcntl(fd, F_FULLFSYNC) == 0 ? 0 : ::fsync(fd);
#elif defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    return ::fdatasync(fd);
#else
    return ::fsync(fd);
#endif
}

// folder < 0 means the folder could not be opened for reading. Linux then flushes the whole file
// system holding fileFallback; elsewhere sync() is called and success is reported.
int folderSync(int folder, int fileFallback)
{
    if (const int error = injected(Call::FolderSync))
        return fail(error);
    if (folder >= 0)
        return ::fsync(folder);
#ifdef __linux__
    return ::syncfs(fileFallback);
#else
    (void)fileFallback;
    ::sync();
    return 0;
#endif
}

// AT_EMPTY_PATH with an empty name gives a name to the file the descriptor itself refers to, which
// is how an unnamed file can be linked in.
int linkEmptyPath(int fd, int folder, const char *name)
{
    if (const int error = injected(Call::LinkEmptyPath))
        return fail(error);
#ifdef AT_EMPTY_PATH
    return ::linkat(fd, "", folder, name, AT_EMPTY_PATH);
#else
    (void)fd, (void)folder, (void)name;
    return fail(ENOSYS);
#endif
}

int linkProc(int fd, int folder, const char *name)
{
    if (const int error = injected(Call::LinkProc))
        return fail(error);
#ifdef __linux__
    // Large enough for "/proc/self/fd/" plus any int in decimal.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file instead of linking the
    // link itself.
    return ::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW);
#else
    (void)fd, (void)folder, (void)name;
    return fail(ENOSYS);
#endif
}

int renameNoReplace(int folder, const char *from, const char *to)
{
    if (const int error = injected(Call::RenameNoReplace))
        return fail(error);
#ifdef __linux__
    // Fails with EEXIST if to already exists, so an existing entry is never replaced; both names
    // lie in the same folder.
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
#else
    (void)folder, (void)from, (void)to;
    return fail(ENOSYS);
#endif
}

int renameExchange(int folder, const char *a, const char *b)
{
    if (const int error = injected(Call::RenameExchange))
        return fail(error);
#ifdef __linux__
    // Swaps the two entries atomically; both must exist.
    return ::renameat2(folder, a, folder, b, RENAME_EXCHANGE);
#else
    (void)folder, (void)a, (void)b;
    return fail(ENOSYS);
#endif
}

int rename(int folder, const char *from, const char *to)
{
    if (const int error = injected(Call::Rename))
        return fail(error);
    // Unlike renameNoReplace, this silently replaces an existing to.
    return ::renameat(folder, from, folder, to);
}

int chmod(int fd, mode_t mode)
{
    if (const int error = injected(Call::Chmod))
        return fail(error);
    return ::fchmod(fd, mode);
}

int close(int fd)
{
    const int error = injected(Call::Close);
    // The real close always runs before an injected error is reported, so a caller must not close
    // the descriptor again after a failure.
    const int closed = ::close(fd); // the descriptor is gone either way
    return error ? fail(error) : closed;
}

int allocate(int fd, off_t size)
{
    if (const int error = injected(Call::Allocate))
        return fail(error);
#ifdef __linux__
    // Not posix_fallocate: where the file system cannot, glibc would write
    // zeros through the whole file instead.
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
#else
    (void)fd, (void)size;
    return fail(EOPNOTSUPP);
#endif
}

int statAt(int folder, const char *name, struct stat *st)
{
    if (const int error = injected(Call::Stat))
        return fail(error);
    return ::fstatat(folder, name, st, AT_SYMLINK_NOFOLLOW);
}

int stat(int fd, struct stat *st)
{
    if (const int error = injected(Call::Fstat))
        return fail(error);
    return ::fstat(fd, st);
}

int dupFd(int fd)
{
    if (const int error = injected(Call::DupFd))
        return fail(error);
    // Lowest free descriptor from 0, with close-on-exec set atomically.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int unlink(int folder, const char *name)
{
    if (const int error = injected(Call::Unlink))
        return fail(error);
    return ::unlinkat(folder, name, 0);
}

int chown(int fd, uid_t owner, gid_t group)
{
    if (const int error = injected(Call::Chown))
        return fail(error);
    return ::fchown(fd, owner, group);
}

int setAcl(int fd, void *acl)
{
    if (const int error = injected(Call::SetAcl))
        return fail(error);
#ifdef VARDELIN_HAVE_ACL
    return ::acl_set_fd(fd, static_cast<acl_t>(acl));
#else
    (void)fd, (void)acl;
    return fail(ENOTSUP);
#endif
}

int openBeneath(int folder, const char *path)
{
    if (const int error = injected(Call::OpenFolder))
        return fail(error);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    // RESOLVE_BENEATH rejects "..", absolute paths and anything escaping folder; the other flags
    // reject links and mount crossings during resolution.
    const long opened = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    // ENOSYS (kernel without openat2) or EPERM (a filter refusing it) falls through to the manual
    // walk; any other result, success or failure, is final.
    if (opened >= 0 || (errno != ENOSYS && errno != EPERM))
        return int(opened);
#endif
    // Older kernels (and seccomp filters that refuse openat2): one component at a time.
    int current = folder;
    // Each component is opened relative to the previous one with O_NOFOLLOW and O_DIRECTORY, so a
    // link or a non-folder on the way fails. Example: "a/b" opens a under folder, then b under a,
    // closing a.
    for (const char *start = path; *start;) {
        const char *end = std::strchr(start, '/');
        const std::string component(start, end ? size_t(end - start) : std::strlen(start));
        start = end ? end + 1 : start + component.size();
        // Catches a leading slash, "a//b", "." and "..", any of which could leave folder or make
        // the walk ambiguous. A trailing slash ends the loop instead, since start then points at
        // the terminator.
        if (component.empty() || component == "." || component == "..") {
            if (current != folder)
                ::close(current);
            return fail(EINVAL);
        }
        const int next = ::openat(current, component.c_str(), kFlags);
        // Saved before the close below can overwrite errno.
        const int error = errno;
        if (current != folder)
            ::close(current);
        if (next < 0)
            return fail(error);
        current = next;
    }
    // An empty path yields a duplicate of folder, so the caller always owns the returned
    // descriptor and may close it without closing folder.
    return current == folder ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0) : current;
}

int makeFolder(int folder, const char *name, mode_t mode)
{
    if (const int error = injected(Call::MakeFolder))
        return fail(error);
    return ::mkdirat(folder, name, mode);
}

int makeLink(const char *target, int folder, const char *name)
{
    if (const int error = injected(Call::MakeLink))
        return fail(error);
    return ::symlinkat(target, folder, name);
}

int setTimes(int folder, const char *name, const struct timespec times[2])
{
    if (const int error = injected(Call::SetTimes))
        return fail(error);
    // A null name sets the times of the open descriptor itself; otherwise a link at name gets its
    // own times, not its target's.
    return name ? ::utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) : ::futimens(folder, times);
}

int removeEntry(int folder, const char *name, int flags)
{
    if (const int error = injected(Call::RemoveEntry))
        return fail(error);
    return ::unlinkat(folder, name, flags);
}

int chmodAt(int folder, const char *name, mode_t mode)
{
    if (const int error = injected(Call::ChmodAt))
        return fail(error);
    // glibc (2.32 on) does this through an O_PATH descriptor and refuses a link.
    return ::fchmodat(folder, name, mode, AT_SYMLINK_NOFOLLOW);
}

int folderHoldsEntries(int folder)
{
    if (const int error = injected(Call::ReadFolder))
        return fail(error);
    // A descriptor of its own, so the caller's offset is never moved.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // openat has already set errno.
    if (listing < 0)
        return -1;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        const int error = errno;
        ::close(listing);
        return fail(error);
    }
    int holds = 0;
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            holds = 1;
            break;
        }
    }
    const int error = errno;
    ::closedir(dir);
    // A read error matters only when no entry was found: once one is seen the answer is 1
    // regardless. closedir has also closed listing.
    return holds == 0 && error != 0 ? fail(error) : holds;
}

long fileSystemType(int fd)
{
    if (const int error = injected(Call::StatFileSystem))
        return fail(error);
#ifdef __linux__
    struct statfs st;
    if (::fstatfs(fd, &st) != 0)
        return -1;
    // Compared by callers with the sys::fs constants.
    return long(st.f_type);
#else
    (void)fd;
    return fail(ENOSYS);
#endif
}

} // namespace sys

namespace testing {

// Replaces the whole list and zeroes the applied count; an empty vector leaves no fault pending.
void setFaults(std::vector<Fault> faults)
{
    std::lock_guard lock(seamMutex);
    pendingFaults = std::move(faults);
    applied = 0;
}

int faultsApplied()
{
    std::lock_guard lock(seamMutex);
    return applied;
}

void setStepHook(std::function<void(Step)> hook)
{
    std::lock_guard lock(seamMutex);
    stepHook = std::move(hook);
}

void runStepHook(Step step)
{
    std::function<void(Step)> hook;
    {
        std::lock_guard lock(seamMutex);
        // Copied under the lock and run outside it, so a hook may call setFaults or setStepHook
        // without deadlocking on the non-recursive mutex.
        hook = stepHook;
    }
    if (hook)
        hook(step);
}

} // namespace testing

} // namespace vardelin::files
