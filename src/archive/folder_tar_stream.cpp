// SPDX-License-Identifier: MIT
#include "archive/folder_tar_stream.h"

#include "archive/utf8_locale.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <clocale>
#include <locale.h>
#include <unistd.h>

namespace vardelin::archive {

namespace {

// kReadSize is the scratch buffer's size and the largest single read from a file; kSmallestRead
// keeps a small request from the caller from turning into many tiny reads.
constexpr qint64 kReadSize = 1024 * 1024;
constexpr qint64 kSmallestRead = 64 * 1024;

// nextEntry calls this only when the walk reports a failure; None falls through to Archive.
TarFailure failureOfWalk(WalkFailure failure)
{
    switch (failure) {
    case WalkFailure::RootMissing: return TarFailure::RootMissing;
    case WalkFailure::RootNotFolder: return TarFailure::RootNotFolder;
    case WalkFailure::RootUnreadable: return TarFailure::RootUnreadable;
    case WalkFailure::Changed: return TarFailure::Changed;
    case WalkFailure::Unreadable: return TarFailure::Unreadable;
    case WalkFailure::None: break;
    }
    return TarFailure::Archive;
}

// What is stored of an entry: the survey's fingerprint and the stream's must agree.
QByteArray storedMetadata(const WalkEntry &entry)
{
    QByteArray record;
    record += char('0' + int(entry.kind));
    record += entry.path;
    record += '\0';
    if (entry.kind == WalkEntry::Kind::Refused) {
        record += char('0' + int(entry.refusal));
    } else {
        record += QByteArray::number(entry.status.st_mode & 07777) + ' '
            + QByteArray::number(qint64(entry.status.st_size)) + ' '
            + QByteArray::number(qint64(entry.status.st_mtim.tv_sec)) + ' '
            + QByteArray::number(qint64(entry.status.st_mtim.tv_nsec)) + ' ' + entry.linkTarget;
        // An entry exchanged for a copy with the same metadata is another entry.
        if (entry.stableIdentity)
            record += ' ' + QByteArray::number(quint64(entry.status.st_dev)) + ' '
                + QByteArray::number(quint64(entry.status.st_ino));
    }
    record += '\0';
    return record;
}

// Size, modification time, inode and device; the mode is not compared.
bool sameContentStatus(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

} // namespace

// Both passes in one class. In Survey mode, written only counts the archive's bytes and no file
// data is read. In Stream mode, the bytes go into the caller's buffer. States run Start, Walking,
// InFile (back to Walking after each file), then Closed; Failed can be reached from any state and
// is final.
class FolderTarStream::Producer {
public:
    enum class Mode { Survey, Stream };

    // The hash has no key; close finishes it as the fingerprint.
    Producer(std::shared_ptr<const HeldFolder> top, Mode mode, QByteArray expected)
        : mode_(mode), expected_(std::move(expected)), top_(top), walk_(std::move(top), mode == Mode::Stream)
    {
        crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES);
    }

    // Closes any file still open and frees the writer, then zeros both buffers, which may hold
    // file bytes.
    ~Producer()
    {
        const Utf8Locale utf8;
        closeFile();
        if (archive_)
            archive_write_free(archive_);
        sodium_memzero(scratch_.data(), scratch_.size());
        sodium_memzero(pending_.data(), pending_.size());
    }

    // Drives the writer until out is full or the archive ends.
    qint64 read(char *out, qint64 size)
    {
        const Utf8Locale utf8;
        if (state_ == State::Failed)
            return -1;
        qint64 produced = std::min<qint64>(size, qint64(pending_.size() - pendingStart_));
        if (produced > 0) // an empty vector's data() may be null
            std::memcpy(out, pending_.data() + pendingStart_, std::size_t(produced));
        pendingStart_ += std::size_t(produced);
        if (pendingStart_ == pending_.size()) {
            pending_.clear();
            pendingStart_ = 0;
        }
        // out_ and outLeft_ let the written callback copy straight into the caller's buffer;
        // produced is recomputed from what it left over.
        while (produced < size && state_ != State::Closed) {
            out_ = out + produced;
            outLeft_ = size - produced;
            const bool stepped = step();
            produced = size - outLeft_;
            out_ = nullptr;
            outLeft_ = 0;
            if (!stepped)
                return -1;
        }
        return produced;
    }

    // Walks the whole folder, counting the archive's bytes.
    void survey(FolderSurvey &result)
    {
        const Utf8Locale utf8;
        while (state_ != State::Closed && step()) {
        }
        result.failure = failure_;
        result.failedPath = failedPath_;
        result.tarSize = total_;
        result.fingerprint = fingerprint_;
        result.refused = std::move(refused_);
        result.refusedCount = refusedCount_;
    }

    // Left public for the FolderTarStream accessors.
    TarFailure failure_ = TarFailure::None;
    QByteArray failedPath_;
    QByteArray current_;

private:
    enum class State { Start, Walking, InFile, Closed, Failed };

    // total_ counts every byte in both modes. In Stream mode, what fits goes straight into the
    // caller's buffer, and only the overflow is appended to pending_.
    static la_ssize_t written(struct archive *, void *client, const void *buffer, size_t length)
    {
        auto *self = static_cast<Producer *>(client);
        self->total_ += qint64(length);
        if (self->mode_ == Mode::Survey)
            return la_ssize_t(length);
        const auto *bytes = static_cast<const char *>(buffer);
        const std::size_t direct = std::min<std::size_t>(length, std::size_t(self->outLeft_));
        if (direct > 0)
            std::memcpy(self->out_, bytes, direct);
        self->out_ += direct;
        self->outLeft_ -= qint64(direct);
        if (direct < length) {
            // Only what does not fit waits here: at most one read's worth.
            self->pending_.insert(self->pending_.end(), bytes + direct, bytes + length);
        }
        return la_ssize_t(length);
    }

    // Only the first failure and its path are kept; any open file is closed. Returning false lets
    // callers write return fail(...).
    bool fail(TarFailure failure, const QByteArray &path)
    {
        if (state_ != State::Failed) {
            failure_ = failure;
            failedPath_ = path;
        }
        state_ = State::Failed;
        closeFile();
        return false;
    }

    void closeFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // scratch_ is allocated only in Stream mode, since a survey reads no file data.
    bool open()
    {
        archive_ = archive_write_new();
        if (!archive_)
            return fail(TarFailure::OutOfMemory, {});
        // Full pax, not its restricted form, which drops the nanoseconds.
        // No blocking: the payload ends with the end-of-archive blocks.
        if (archive_write_set_format_pax(archive_) != ARCHIVE_OK
            || archive_write_set_bytes_per_block(archive_, 0) != ARCHIVE_OK
            || archive_write_open(archive_, this, nullptr, &Producer::written, nullptr) != ARCHIVE_OK)
            return fail(TarFailure::Archive, {});
        if (mode_ == Mode::Stream)
            scratch_.resize(std::size_t(kReadSize));
        state_ = State::Walking;
        return true;
    }

    // A Closed producer steps as done (true) and a Failed one as stopped (false).
    bool step()
    {
        switch (state_) {
        case State::Start:
            return open();
        case State::Walking:
            return nextEntry();
        case State::InFile:
            return readFile();
        case State::Closed:
        case State::Failed:
            break;
        }
        return state_ == State::Closed;
    }

    // The end of the walk is told apart from a walk failure by walk_.failure(). Every entry,
    // refused ones included, goes into the fingerprint. A refused entry gets no header: every one
    // is counted, but at most kListedRefusals are listed.
    bool nextEntry()
    {
        WalkEntry entry;
        if (!walk_.next(entry)) {
            if (walk_.failure() != WalkFailure::None)
                return fail(failureOfWalk(walk_.failure()), walk_.failedPath());
            return close();
        }
        current_ = entry.path;
        const QByteArray record = storedMetadata(entry);
        crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char *>(record.constData()),
                                  std::size_t(record.size()));
        if (entry.kind == WalkEntry::Kind::Refused) {
            if (qsizetype(refused_.size()) < kListedRefusals)
                refused_.push_back({entry.path, entry.refusal});
            ++refusedCount_;
            return true;
        }
        // From here on the producer closes the entry's descriptor, whether through closeFile or
        // through fail.
        fd_ = entry.fd;
        const bool written = writeHeader(entry);
        if (!written)
            return fail(TarFailure::Archive, entry.path);
        // Only a non-empty file in Stream mode moves to InFile; empty files and every entry of a
        // survey end at once.
        if (entry.kind == WalkEntry::Kind::File && mode_ == Mode::Stream && entry.status.st_size > 0) {
            fileStatus_ = entry.status;
            fileLeft_ = entry.status.st_size;
            state_ = State::InFile;
            return true;
        }
        closeFile();
        // The survey stores no data: the writer pads the entry to its size.
        if (archive_write_finish_entry(archive_) != ARCHIVE_OK)
            return fail(TarFailure::Archive, entry.path);
        return true;
    }

    // Refused entries are turned away in nextEntry before this point, and would fail here. The
    // header is freed whether or not writing succeeded.
    bool writeHeader(const WalkEntry &entry)
    {
        struct archive_entry *header = archive_entry_new();
        if (!header)
            return false;
        // UTF-8 whatever the locale: the writer would mark any other
        // conversion hdrcharset=BINARY.
        bool ok = archive_entry_update_pathname_utf8(header, entry.path.constData()) != 0;
        switch (entry.kind) {
        case WalkEntry::Kind::Folder:
            archive_entry_set_filetype(header, AE_IFDIR);
            break;
        case WalkEntry::Kind::File:
            archive_entry_set_filetype(header, AE_IFREG);
            archive_entry_set_size(header, entry.status.st_size);
            break;
        case WalkEntry::Kind::Link:
            archive_entry_set_filetype(header, AE_IFLNK);
            ok = ok && archive_entry_update_symlink_utf8(header, entry.linkTarget.constData()) != 0;
            break;
        case WalkEntry::Kind::Refused:
            ok = false;
            break;
        }
        // A recipient gets the files as their own: no owner, and no
        // setuid, setgid or sticky bit.
        archive_entry_set_perm(header, entry.status.st_mode & 0777);
        archive_entry_set_uid(header, 0);
        archive_entry_set_gid(header, 0);
        archive_entry_set_mtime(header, entry.status.st_mtim.tv_sec, entry.status.st_mtim.tv_nsec);
        ok = ok && archive_write_header(archive_, header) == ARCHIVE_OK;
        archive_entry_free(header);
        return ok;
    }

    // Example: 5 MiB left in the file with 10000 bytes wanted by the caller reads 65536 bytes.
    // With 2 MiB wanted it reads 1 MiB, and with 3000 bytes left in the file it reads 3000.
    bool readFile()
    {
        // Sized to what the reader still wants, so little waits in pending.
        const qint64 wanted = std::min({fileLeft_, kReadSize, std::max(outLeft_, kSmallestRead)});
        ssize_t got;
        do
            got = ::read(fd_, scratch_.data(), std::size_t(wanted));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return fail(TarFailure::Unreadable, current_);
        if (got == 0)
            return fail(TarFailure::Changed, current_); // shrank while read
        // A short or failed write of data to the archive counts as an archive failure.
        if (archive_write_data(archive_, scratch_.data(), std::size_t(got)) != got)
            return fail(TarFailure::Archive, current_);
        fileLeft_ -= got;
        // Once the stated size has been read, one more byte is tried: any byte, or a size, time or
        // identity that differs from the walk's, marks the file Changed.
        if (fileLeft_ > 0)
            return true;
        // Written to while read: what was stored may mix old and new bytes.
        char extra;
        ssize_t more;
        do
            more = ::read(fd_, &extra, 1);
        while (more < 0 && errno == EINTR);
        struct stat now {};
        if (more < 0)
            return fail(TarFailure::Unreadable, current_);
        if (more > 0 || ::fstat(fd_, &now) != 0 || !sameContentStatus(now, fileStatus_))
            return fail(TarFailure::Changed, current_);
        closeFile();
        if (archive_write_finish_entry(archive_) != ARCHIVE_OK)
            return fail(TarFailure::Archive, current_);
        state_ = State::Walking;
        return true;
    }

    // Closing makes the writer emit the end-of-archive blocks through written, so they count in
    // total_ and reach the stream. expected_ is compared only in Stream mode; a survey has none.
    bool close()
    {
        if (archive_write_close(archive_) != ARCHIVE_OK)
            return fail(TarFailure::Archive, {});
        unsigned char digest[crypto_generichash_BYTES];
        crypto_generichash_final(&hash_, digest, sizeof digest);
        fingerprint_ = QByteArray(reinterpret_cast<const char *>(digest), sizeof digest);
        current_.clear();
        // Something appeared, vanished or changed between the survey and now,
        // or the name now leads elsewhere: what was read is not what was named.
        if (mode_ == Mode::Stream && (fingerprint_ != expected_ || !top_->stillAt()))
            return fail(TarFailure::Changed, {});
        state_ = State::Closed;
        return true;
    }

    Mode mode_;
    QByteArray expected_;
    std::shared_ptr<const HeldFolder> top_;
    FolderWalk walk_;
    State state_ = State::Start;
    struct archive *archive_ = nullptr;
    crypto_generichash_state hash_;
    QByteArray fingerprint_;
    qint64 total_ = 0;
    int fd_ = -1;
    struct stat fileStatus_ {};
    qint64 fileLeft_ = 0;
    std::vector<char> scratch_;
    std::vector<char> pending_;
    std::size_t pendingStart_ = 0;
    char *out_ = nullptr;
    qint64 outLeft_ = 0;
    std::vector<RefusedEntry> refused_;
    qint64 refusedCount_ = 0;
};

// sodium_init must succeed before the hash is used; its failure is reported as OutOfMemory. The
// held top folder is kept in the result so the stream later walks the same folder.
FolderSurvey surveyFolder(const QString &root)
{
    FolderSurvey result;
    if (sodium_init() < 0) {
        result.failure = TarFailure::OutOfMemory;
        return result;
    }
    HeldFolder::Opened opened = HeldFolder::Opened::Held;
    result.top = HeldFolder::open(root, opened);
    switch (opened) {
    case HeldFolder::Opened::Held: break;
    case HeldFolder::Opened::Missing: result.failure = TarFailure::RootMissing; return result;
    case HeldFolder::Opened::NotFolder: result.failure = TarFailure::RootNotFolder; return result;
    case HeldFolder::Opened::Unreadable: result.failure = TarFailure::RootUnreadable; return result;
    }
    FolderTarStream::Producer producer(result.top, FolderTarStream::Producer::Mode::Survey, {});
    producer.survey(result);
    return result;
}

// The stream starts from the survey's held folder and expects the survey's fingerprint; close
// fails with Changed when the two differ.
FolderTarStream::FolderTarStream(const FolderSurvey &survey)
    : producer_(std::make_unique<Producer>(survey.top, Producer::Mode::Stream, survey.fingerprint))
{
}

FolderTarStream::~FolderTarStream() = default;

// Each call goes to the one Producer, which keeps its state between calls.
qint64 FolderTarStream::read(char *out, qint64 size)
{
    return producer_->read(out, size);
}

TarFailure FolderTarStream::failure() const
{
    return producer_->failure_;
}

QByteArray FolderTarStream::failedPath() const
{
    return producer_->failedPath_;
}

// The path of the entry being written, cleared once the archive closes.
QByteArray FolderTarStream::currentPath() const
{
    return producer_->current_;
}

} // namespace vardelin::archive
