// SPDX-License-Identifier: MIT
// Where the POSIX calls are missing (Windows): Qt's save file writes a
// temporary file beside the destination and renames it into place.
#include "files/destination.h"

#include <QFileInfo>
#include <QSaveFile>

namespace vardelin::files {

struct Destination::State {
    QString path;
    bool mayReplaceAnyFile = false;
    bool existed = false;
    QSaveFile file;
};

Destination::Destination(const QString &path, Consent, bool mayReplaceAnyFile) : state_(std::make_unique<State>())
{
    state_->path = path;
    state_->mayReplaceAnyFile = mayReplaceAnyFile;
    state_->file.setFileName(path);
}

Destination::Destination(const QString &path, bool mayReplaceAnyFile) : Destination(path, Consent(), mayReplaceAnyFile)
{
}

Destination::~Destination() = default;

CheckResult Destination::check()
{
    const QFileInfo info(state_->path);
    state_->existed = info.exists();
    return !info.exists() || info.isFile() ? CheckResult::Usable : CheckResult::NotRegular;
}

bool Destination::open(Contents contents, qint64)
{
    if (!state_->file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (contents == Contents::Secret && !state_->existed)
        state_->file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

QIODevice &Destination::device() { return state_->file; }

bool Destination::write(QByteArrayView data) { return state_->file.write(data.data(), data.size()) == data.size(); }

CommitResult Destination::commit(const std::function<bool()> &stillWanted)
{
    const QFileInfo now(state_->path);
    if (now.exists() && !now.isFile()) {
        abandon();
        return CommitResult::NotRegular;
    }
    if (now.exists() && !state_->existed && !state_->mayReplaceAnyFile) {
        abandon();
        return CommitResult::Appeared;
    }
    if (stillWanted && !stillWanted()) {
        abandon();
        return CommitResult::Cancelled;
    }
    return state_->file.commit() ? CommitResult::Committed : CommitResult::Failed;
}

void Destination::abandon() { state_->file.cancelWriting(); }

// A file open for reading there cannot be renamed over (Windows shares it
// without delete access), so the commit fails rather than replace it.
std::optional<bool> Destination::holdsFile(int) const { return false; }

// The encrypt command's check by names is all there is here.
std::optional<bool> Destination::liesIn(const QString &) const { return false; }

QString Destination::setAside() const { return {}; }

} // namespace vardelin::files
