// SPDX-License-Identifier: MIT
#pragma once

#include "archive/folder_tar_stream.h"
#include "encfile/command_status.h"

#include <QFile>
#include <QString>

#include <memory>

namespace vardelin::encfile {

// The bytes a payload is sealed from, read twice where the key derivation
// overlaps the MD5 pass: a plain file, or a folder as a tar stream.
class PlainSource {
public:
    virtual ~PlainSource() = default;
    // Exactly size bytes, or false: the source failed, shrank or changed.
    virtual bool readExactly(char *out, qsizetype size) = 0;
    // True when nothing follows what was read; false when more follows or
    // the source failed.
    virtual bool atEnd() = 0;
    // The same bytes again, from the start, from a reader of its own.
    virtual std::unique_ptr<PlainSource> again() = 0;
    // Why the last read failed, and what a second read that differs from
    // the first means.
    virtual CommandStatus failure() const { return CommandStatus::PlainFileUnreadable; }
    virtual CommandStatus changed() const { return CommandStatus::PlainFileUnreadable; }
};

class PlainFileSource : public PlainSource {
public:
    // file: open, unbuffered, at its start; path opens it again.
    PlainFileSource(QFile &file, QString path) : file_(file), path_(std::move(path)) {}
    bool readExactly(char *out, qsizetype size) override;
    bool atEnd() override;
    std::unique_ptr<PlainSource> again() override;

private:
    QFile &file_;
    QString path_;
};

class FolderSource : public PlainSource {
public:
    explicit FolderSource(const archive::FolderSurvey &survey);
    bool readExactly(char *out, qsizetype size) override;
    bool atEnd() override;
    std::unique_ptr<PlainSource> again() override;
    CommandStatus failure() const override;
    CommandStatus changed() const override { return CommandStatus::FolderChanged; }
    // The entry being stored, for progress.
    QByteArray currentPath() const { return stream_.currentPath(); }
    QByteArray failedPath() const { return stream_.failedPath(); }

private:
    const archive::FolderSurvey &survey_;
    archive::FolderTarStream stream_;
    bool endedEarly_ = false;
};

// The status for a folder that failed to be walked or stored.
CommandStatus statusForTarFailure(archive::TarFailure failure);

} // namespace vardelin::encfile
