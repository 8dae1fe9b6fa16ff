// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <ctime>

#include <sys/types.h>

struct stat;

namespace vardelin::files {

// Every call the destination layer makes on the file system goes through
// here, so a test can fail any one of them once. Each returns what the
// system call returns and leaves errno set on failure.
enum class Call {
    OpenFolder,
    OpenTmpFile,     // O_TMPFILE
    OpenNamed,       // a named temporary, O_CREAT | O_EXCL
    Write,
    SyncRange,       // sync_file_range
    DataSync,        // fdatasync
    FolderSync,      // fsync on the folder, or syncfs where it cannot be opened for reading
    LinkEmptyPath,   // linkat(AT_EMPTY_PATH)
    LinkProc,        // linkat("/proc/self/fd/N", AT_SYMLINK_FOLLOW)
    RenameNoReplace, // renameat2(RENAME_NOREPLACE)
    RenameExchange,  // renameat2(RENAME_EXCHANGE)
    Rename,          // renameat
    Chmod,           // fchmod
    Close,
    Allocate,        // fallocate
    OpenPath,        // O_PATH: a folder that cannot be read, or the file at a name
    OpenProbe,       // the throwaway unnamed file that tells how to name one
    Stat,            // fstatat, a link not followed
    Fstat,
    DupFd,           // fcntl(F_DUPFD_CLOEXEC)
    Unlink,          // unlinkat
    Chown,           // fchown
    SetAcl,          // acl_set_fd
    // A restored folder's entries, inside its staging folder.
    MakeFolder,      // mkdirat
    MakeLink,        // symlinkat
    SetTimes,        // futimens, or utimensat on a link
    RemoveEntry,     // unlinkat, when a staging folder is removed
    ChmodAt,         // fchmodat(AT_SYMLINK_NOFOLLOW)
    ReadFolder,      // getdents: whether a folder holds anything
    StatFileSystem,  // fstatfs
};

namespace sys {

int openAt(Call call, int folder, const char *name, int flags, mode_t mode);
ssize_t writeAt(int fd, const void *data, size_t size, off_t offset);
int syncRange(int fd, off_t offset, off_t size, unsigned int flags);
int dataSync(int fd);
int folderSync(int folder, int fileFallback); // folder < 0: the file's whole file system
int linkEmptyPath(int fd, int folder, const char *name);
int linkProc(int fd, int folder, const char *name);
int renameNoReplace(int folder, const char *from, const char *to);
int renameExchange(int folder, const char *a, const char *b);
int rename(int folder, const char *from, const char *to);
int chmod(int fd, mode_t mode);
int close(int fd);
int allocate(int fd, off_t size); // reserves blocks, the file's size unchanged
int statAt(int folder, const char *name, struct stat *st); // the link itself, not its target
int stat(int fd, struct stat *st);
int dupFd(int fd);
int unlink(int folder, const char *name);
int chown(int fd, uid_t owner, gid_t group);
int setAcl(int fd, void *acl); // an acl_t; ENOTSUP where there are no ACLs
// A folder below folder, reached without any link or mount point on the way.
int openBeneath(int folder, const char *path);
int makeFolder(int folder, const char *name, mode_t mode);
int makeLink(const char *target, int folder, const char *name);
int setTimes(int folder, const char *name, const struct timespec times[2]); // name null: folder itself
int removeEntry(int folder, const char *name, int flags);
// Never through a link: where the name is one, it fails (EOPNOTSUPP).
int chmodAt(int folder, const char *name, mode_t mode);
// 0 for a folder that holds nothing but "." and "..", 1 for one that holds
// more, -1 (errno set) where it cannot be read. folder's offset is untouched.
int folderHoldsEntries(int folder);
// The file system's type (statfs f_type), or -1.
// The kinds fileSystemType() tells apart where it matters: those that keep
// no modes, or make inode numbers up as they go.
namespace fs {
inline constexpr long kFat = 0x4d44;        // msdos, vfat
inline constexpr long kExfat = 0x2011bab0;  // the kernel's driver
inline constexpr long kNtfs = 0x5346544e;   // the old driver
inline constexpr long kNtfs3 = 0x7366746e;
inline constexpr long kFuse = 0x65735546;   // exfat-fuse, ntfs-3g and others
} // namespace fs
long fileSystemType(int fd);

} // namespace sys

namespace testing {

// A call fails: the skip-th later call of that kind (0: the next) returns
// error. A Write fault with shortWrite writes half of what was asked first.
struct Fault {
    Call call;
    int error;
    int skip = 0;
    bool shortWrite = false;
};
void setFaults(std::vector<Fault> faults); // empty: none
// How many of the faults have been applied.
int faultsApplied();

// Moments of a destination's life at which a test may change the folder.
enum class Step {
    BeforeCheck,   // after the host asked the user, before check() looks
    AfterCheck,
    AfterOpen,
    BeforeCommit,
    StagingNamed,  // a restored folder's staging folder is made, not yet opened
    StagingMade,   // a restored folder's staging folder is made and held
    BeforePublish, // its tree is whole and flushed, just before the rename
};
void setStepHook(std::function<void(Step)> hook);
void runStepHook(Step step);

} // namespace testing

} // namespace vardelin::files
