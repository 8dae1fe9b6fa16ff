// SPDX-License-Identifier: MIT
#pragma once

#include "archive/folder_walk.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace vardelin::archive {

// A refused entry list shows at most this many; the rest are counted.
inline constexpr int kListedRefusals = 100;

struct RefusedEntry {
    QByteArray path; // the name's bytes, as they are on the disk
    Refusal refusal;
};

enum class TarFailure {
    None,
    RootMissing,
    RootNotFolder,
    RootUnreadable,
    Changed,     // an entry changed, appeared or vanished since the survey
    Unreadable,  // a file failed while read
    OutOfMemory,
    Archive,     // the tar writer refused an entry
};

// What a folder will become, told from its entries' metadata alone.
struct FolderSurvey {
    TarFailure failure = TarFailure::None;
    QByteArray failedPath;
    qint64 tarSize = 0;
    QByteArray fingerprint; // of every entry's stored metadata, and of the refused ones
    std::vector<RefusedEntry> refused; // the first kListedRefusals
    qint64 refusedCount = 0;
    // The folder the survey walked: the stream walks the same one.
    std::shared_ptr<const HeldFolder> top;
};

FolderSurvey surveyFolder(const QString &root);

// The folder as a POSIX pax archive, produced as it is read: no tar is
// written anywhere, and memory does not grow with the files. Entries that
// cannot be stored are left out; the survey has listed them. The stream
// fails (Changed) when what it walks differs from what the survey saw, or
// when the path no longer names the folder the survey held.
class FolderTarStream {
public:
    explicit FolderTarStream(const FolderSurvey &survey);
    ~FolderTarStream();
    FolderTarStream(const FolderTarStream &) = delete;
    FolderTarStream &operator=(const FolderTarStream &) = delete;

    // Fills out with up to size bytes, fewer only at the end; -1 on a failure.
    qint64 read(char *out, qint64 size);
    TarFailure failure() const;
    QByteArray failedPath() const;
    // The entry being stored, for progress.
    QByteArray currentPath() const;

    class Producer;

private:
    std::unique_ptr<Producer> producer_;
};

} // namespace vardelin::archive
