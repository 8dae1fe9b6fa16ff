// SPDX-License-Identifier: MIT
#include "files/file_identity.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_UNIX
#include "files/system_calls.h"
#include "files/temporary_names.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vardelin::files {

#ifdef Q_OS_UNIX

namespace {

FileIdentity identityOf(const struct stat &st) { return {quint64(st.st_dev), quint64(st.st_ino)}; }

// The same name in the three spellings the probe compares.
struct ProbeNames {
    QByteArray made;       // lower case, é as e plus a combining accent
    QByteArray upperCase;  // the same in upper case
    QByteArray composed;   // é as one code point
};

ProbeNames probeNames()
{
    const QString random = QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0');
    const QString made = QStringLiteral(".vardelin-") + random + QStringLiteral("-e\u0301.tmp");
    return {QFile::encodeName(made), QFile::encodeName(made.toUpper()),
            QFile::encodeName(made.normalized(QString::NormalizationForm_C))};
}

} // namespace

EntryAt entryAt(const QString &path)
{
    // Looks only, so not through the seam, as Destination::holdsFile.
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return {errno != ENOENT && errno != ENOTDIR, std::nullopt, std::nullopt};
    EntryAt entry{true, identityOf(st), identityOf(st)};
    if (S_ISLNK(st.st_mode))
        entry.reached = ::stat(native.constData(), &st) == 0 ? std::optional(identityOf(st)) : std::nullopt;
    return entry;
}

std::optional<NameFolding> nameFoldingIn(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
    int dir = sys::openAt(Call::OpenFolder, AT_FDCWD, native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
#ifdef O_PATH
    if (dir < 0 && errno == EACCES) // written and searched, not read: still a folder to write in
        dir = sys::openAt(Call::OpenPath, AT_FDCWD, native.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
#endif
    if (dir < 0)
        return std::nullopt;
    std::optional<NameFolding> folding;
    {
        // The throwaway file lives for three calls; a signal waits for its removal.
        const CommitInProgress briefly;
        for (int attempt = 0; attempt < 4 && !folding; ++attempt) {
            const ProbeNames names = probeNames();
            const int made = sys::openAt(Call::OpenNamed, dir, names.made.constData(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (made < 0) {
                if (errno == EEXIST)
                    continue;
                break;
            }
            ::close(made);
            struct stat st {};
            folding = NameFolding{::fstatat(dir, names.upperCase.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0,
                                  ::fstatat(dir, names.composed.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0};
            sys::unlink(dir, names.made.constData());
        }
    }
    ::close(dir);
    return folding;
}

#else

EntryAt entryAt(const QString &path)
{
    // No inode numbers to compare here: presence only.
    return {QFileInfo::exists(path), std::nullopt, std::nullopt};
}

std::optional<NameFolding> nameFoldingIn(const QString &)
{
    return NameFolding{true, true}; // Windows and macOS fold both by default
}

#endif

bool sameNameUnder(const NameFolding &folding, const QString &a, const QString &b)
{
    if (a == b)
        return true;
    const QString left = folding.normalises ? a.normalized(QString::NormalizationForm_C) : a;
    const QString right = folding.normalises ? b.normalized(QString::NormalizationForm_C) : b;
    if (left == right)
        return true;
    // Folding and upper case differ for a few letters (ı, ſ, ß): either
    // match counts, since refusing is the safe side of a doubt.
    return folding.foldsCase && (left.toCaseFolded() == right.toCaseFolded() || left.toUpper() == right.toUpper());
}

} // namespace vardelin::files
