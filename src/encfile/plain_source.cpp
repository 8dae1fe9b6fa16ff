// SPDX-License-Identifier: MIT
#include "encfile/plain_source.h"

#include "files/file_kind.h"

namespace vardelin::encfile {

namespace {

// The file's own reader, kept open only while the second read needs it.
class ReopenedFileSource : public PlainSource {
public:
    explicit ReopenedFileSource(QString path) : path_(std::move(path)) {}
    bool readExactly(char *out, qsizetype size) override
    {
        if (!file_.isOpen() && files::openRegularFileForReading(path_, file_) != files::OpenResult::Opened)
            return false;
        // A fresh PlainFileSource is built on each call, but file_ keeps its position, so each
        // call goes on from where the last one stopped.
        return PlainFileSource(file_, path_).readExactly(out, size);
    }
    bool atEnd() override { return PlainFileSource(file_, path_).atEnd(); }
    // Reopens the path, so the new source reads from the start with a position of its own.
    std::unique_ptr<PlainSource> again() override { return std::make_unique<ReopenedFileSource>(path_); }

private:
    QString path_;
    QFile file_;
};

} // namespace

bool PlainFileSource::readExactly(char *out, qsizetype size)
{
    qsizetype got = 0;
    // QFile::read may return fewer bytes than asked, so this loops; for example, a 1 MiB block can
    // come as 600 KiB and then 424 KiB.
    while (got < size) {
        const qint64 n = file_.read(out + got, size - got);
        // Zero means the file ended early and negative means a read error; either way the block is
        // incomplete.
        if (n <= 0)
            return false;
        got += qsizetype(n);
    }
    return true;
}

bool PlainFileSource::atEnd()
{
    char extra;
    // Reads one byte past the expected size: 0 is the true end, while 1 (the file grew) or -1 (an
    // error) both fail.
    return file_.read(&extra, 1) == 0; // grew while read, or a read error
}

std::unique_ptr<PlainSource> PlainFileSource::again()
{
    return std::make_unique<ReopenedFileSource>(path_);
}

FolderSource::FolderSource(const archive::FolderSurvey &survey) : survey_(survey), stream_(survey)
{
}

bool FolderSource::readExactly(char *out, qsizetype size)
{
    const qint64 got = stream_.read(out, size);
    // A short count that is not negative marks the stream as ended early; a negative count is left
    // for the stream's own failure.
    endedEarly_ = got >= 0 && got < size;
    return got == size;
}

bool FolderSource::atEnd()
{
    char extra;
    return stream_.read(&extra, 1) == 0;
}

std::unique_ptr<PlainSource> FolderSource::again()
{
    return std::make_unique<FolderSource>(survey_);
}

CommandStatus FolderSource::failure() const
{
    // Shorter or longer than the survey said: something vanished, appeared or changed size.
    if (endedEarly_ || stream_.failure() == archive::TarFailure::None)
        return CommandStatus::FolderChanged;
    return statusForTarFailure(stream_.failure());
}

CommandStatus statusForTarFailure(archive::TarFailure failure)
{
    switch (failure) {
    case archive::TarFailure::RootMissing: return CommandStatus::PlainFileMissing;
    case archive::TarFailure::RootNotFolder: return CommandStatus::PlainFileNotRegular;
    case archive::TarFailure::RootUnreadable: return CommandStatus::PlainFileUnreadable;
    case archive::TarFailure::Changed: return CommandStatus::FolderChanged;
    case archive::TarFailure::Unreadable: return CommandStatus::PlainFileUnreadable;
    case archive::TarFailure::OutOfMemory: return CommandStatus::OutOfMemory;
    case archive::TarFailure::Archive: return CommandStatus::PlainFileUnreadable;
    // None reaches the default below, so it maps to PlainFileUnreadable.
    case archive::TarFailure::None: break;
    }
    return CommandStatus::PlainFileUnreadable;
}

} // namespace vardelin::encfile
