// SPDX-License-Identifier: MIT
#include "archive/folder_restore.h"

#include "archive/utf8_locale.h"

#include "archive/tar_header_check.h"
#include "files/staging_folder.h"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>

#include <memory>
#include <string_view>
#include <unordered_map>

namespace vardelin::archive {

namespace {

using Outcome = RestoreResult::Outcome;

// Frees a reader with archive_read_free when its ArchivePtr goes out of scope, so every early
// return from read or startsWithFolder releases it.
struct ArchiveDeleter {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// Tar only: no other format and no compression filter.
ArchivePtr newTarReader()
{
    // A null reader, or one without tar support, comes back null; read reports that as Unreadable,
    // and startsWithFolder answers false.
    ArchivePtr a(archive_read_new());
    if (a && archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
        a.reset();
    return a;
}

// Applied to entry names and link targets; a name with an invalid UTF-8 sequence is refused.
bool isUtf8(std::string_view text)
{
    return QByteArrayView(text.data(), qsizetype(text.size())).isValidUtf8();
}

// What each path below the top was listed as, kept in kinds_ so a later entry's parent can be
// checked to be a folder.
enum class Kind { Folder, File, Link };

// Feeds libarchive from the payload, counting its bytes: libarchive itself
// ignores whatever follows the end of the archive. The strict check reads
// the same bytes.
class PayloadFeed {
public:
    // next is held by reference, so the NextBlock must outlive the feed; check receives every byte
    // that libarchive receives.
    PayloadFeed(const NextBlock &next, TarHeaderCheck &check) : next_(next), check_(&check) {}

    // libarchive's read callback, with the feed as client data; returning 0 once the payload has
    // ended tells libarchive its input is over.
    static la_ssize_t read(struct archive *, void *self, const void **buffer)
    {
        auto *feed = static_cast<PayloadFeed *>(self);
        const std::optional<QByteArrayView> block = feed->take();
        if (!block)
            return 0;
        *buffer = block->data();
        return la_ssize_t(block->size());
    }

    // Each block moves read_ on by its size. zerosFrom_ moves to just after the block's last
    // nonzero byte; a block of only zeros leaves it in place, so the run of zeros can span blocks.
    std::optional<QByteArrayView> take()
    {
        const std::optional<QByteArrayView> block = next_();
        if (!block)
            return std::nullopt;
        // Where the run of zeros that ends what was read so far begins.
        qsizetype last = block->size();
        // Example: 1000 bytes read before, a 512-byte block whose last 100 bytes are zero: last is
        // 412, zerosFrom_ becomes 1412 and read_ 1512.
        while (last > 0 && (*block)[last - 1] == 0)
            --last;
        if (last > 0)
            zerosFrom_ = read_ + last;
        read_ += block->size();
        if (check_)
            check_->feed(block->data(), block->size());
        return block;
    }
    // Pulls the rest of the payload after libarchive has stopped, so bytesRead and zerosFrom cover
    // every byte when endIsSound looks at them.
    void drain()
    {
        check_ = nullptr; // nothing more is asked of it
        while (take()) {
        }
    }
    qint64 bytesRead() const { return read_; }
    qint64 zerosFrom() const { return zerosFrom_; }

private:
    // A reference to the caller's NextBlock.
    const NextBlock &next_;
    TarHeaderCheck *check_;
    qint64 read_ = 0;
    qint64 zerosFrom_ = 0;
};

// One pass over the payload. read walks the headers, check applies the profile's rules to each
// entry, make builds the entry in staging and reads its data, and run judges the end once the
// payload has been drained.
class Restore {
public:
    // feed_ is given strict_, which is declared before feed_ and so is constructed first.
    Restore(const NextBlock &next, qint64 payloadSize, files::StagingFolder *staging)
        : feed_(next, strict_), payloadSize_(payloadSize), staging_(staging)
    {
    }

    RestoreResult run()
    {
        // The payload is drained whatever read returned, so the whole file is consumed. A bad end
        // is looked for only when every entry passed. A write failure is reported only when no
        // rule was broken.
        RestoreResult result = read();
        feed_.drain();
        if (result.outcome == Outcome::Restored && !endIsSound())
            result = {Outcome::Breach, ProfileRule::BadEnd, {}};
        if (result.outcome == Outcome::Restored && writeFailed_)
            result.outcome = Outcome::WriteFailed;
        return result;
    }

private:
    // The entry's name is copied into the result, because the archive entry it came from is freed
    // with the reader.
    RestoreResult breach(ProfileRule rule, std::string_view entry = {})
    {
        return {Outcome::Breach, rule, std::string(entry)};
    }

    // Writing stops at the first failure; checking goes on, since a breach
    // of the rules says more than a full disk.
    void written(bool ok)
    {
        // With staging_ null, make writes nothing more, but it still reads each file's data, so
        // holes and short data are still found.
        if (!ok) {
            writeFailed_ = true;
            staging_ = nullptr;
        }
    }

    RestoreResult read()
    {
        const Utf8Locale utf8;
        ArchivePtr a = newTarReader();
        if (!a)
            return breach(ProfileRule::Unreadable);
        // The feed is the client data and PayloadFeed::read the only callback; there is no open or
        // close callback.
        if (archive_read_open(a.get(), &feed_, nullptr, &PayloadFeed::read, nullptr) != ARCHIVE_OK)
            return breach(ProfileRule::Unreadable);
        for (;;) {
            archive_entry *entry = nullptr;
            const int header = archive_read_next_header(a.get(), &entry);
            if (header == ARCHIVE_EOF)
                break;
            // A fatal header is data cut short when truncated says so, and otherwise Unreadable.
            // ARCHIVE_WARN goes on through the checks below, so that a specific rule can be
            // reported before the warning is.
            if (header != ARCHIVE_OK && header != ARCHIVE_WARN)
                return breach(truncated(a.get()) ? ProfileRule::SizeBeyondData : ProfileRule::Unreadable);
            const char *path = archive_entry_pathname(entry);
            const std::string name = path ? path : "";
            // The strict reading first: libarchive's may have cut the name or read a number leniently.
            const TarHeaderCheck::Verdict strict =
                strict_.entry(archive_read_header_position(a.get()), archive_filter_bytes(a.get(), 0));
            if (strict.rule)
                return breach(*strict.rule, name);
            if (const std::optional<ProfileRule> rule = check(a.get(), entry, name))
                return breach(*rule, name);
            // Headers found elsewhere than libarchive found them: the archive cannot be read one way only.
            if (!strict.readAlike)
                return breach(ProfileRule::Unreadable, name);
            // A warning is a name or value libarchive could not take as it stands.
            if (header == ARCHIVE_WARN)
                return breach(ProfileRule::Unreadable, name);
            if (const std::optional<ProfileRule> rule = make(a.get(), entry))
                return breach(*rule, name);
        }
        // The position libarchive reports after the last entry. endIsSound needs at least two
        // 512-byte blocks after it, and nothing but zeros from there on.
        endsAt_ = archive_read_header_position(a.get());
        return {};
    }

    // The failure counts as truncation when the whole payload was fed and libarchive had consumed
    // all of it but at most one 512-byte block. Example: payloadSize 10240, all 10240 bytes read,
    // 9728 or more consumed.
    bool truncated(struct archive *a) const
    {
        return feed_.bytesRead() >= payloadSize_ && archive_filter_bytes(a, 0) >= payloadSize_ - 512;
    }

    // name is taken by value because a folder's trailing slash is trimmed. The order of the tests
    // decides which rule is reported when several are broken.
    std::optional<ProfileRule> check(struct archive *a, archive_entry *entry, std::string name)
    {
        if (archive_entry_hardlink(entry))
            return ProfileRule::HardLink;
        if (name.empty())
            return ProfileRule::EmptyComponent;
        if (!isUtf8(name))
            return ProfileRule::NameNotUtf8;
        if (name.front() == '/')
            return ProfileRule::AbsoluteName;
        const mode_t type = archive_entry_filetype(entry);
        // "dir/" becomes "dir", so the split below yields no empty last part; a non-folder whose
        // name ends in '/' keeps the slash and fails as EmptyComponent.
        if (type == AE_IFDIR && name.back() == '/')
            name.pop_back();
        // Splits the name at each slash. Example: "top/./x" stops at "." and "a//b" at the empty
        // part between the slashes, both as EmptyComponent; "top/../x" stops as DotDotComponent.
        for (size_t start = 0;;) {
            const size_t slash = name.find('/', start);
            const std::string_view component =
                std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (component == "..")
                return ProfileRule::DotDotComponent;
            if (component.empty() || component == ".")
                return ProfileRule::EmptyComponent;
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return ProfileRule::SpecialFile;
        // These are the setuid, setgid and sticky bits.
        if (archive_entry_mode(entry) & 07000)
            return ProfileRule::SpecialModeBits;
        if (archive_entry_sparse_count(entry) > 0)
            return ProfileRule::Sparse;
        if (archive_entry_acl_count(entry, ARCHIVE_ENTRY_ACL_TYPE_POSIX1E | ARCHIVE_ENTRY_ACL_TYPE_NFS4) > 0)
            return ProfileRule::AclRecord;
        if (archive_entry_xattr_count(entry) > 0)
            return ProfileRule::XattrRecord;
        unsigned long flagsSet = 0, flagsCleared = 0;
        archive_entry_fflags(entry, &flagsSet, &flagsCleared);
        if (flagsSet || flagsCleared || archive_entry_fflags_text(entry))
            return ProfileRule::FileFlags;
        if (type == AE_IFLNK) {
            const char *target = archive_entry_symlink(entry);
            if (!target || !*target || !isUtf8(target))
                return ProfileRule::BadLinkTarget;
        }
        // A regular file may not claim more bytes than the payload has left after what libarchive
        // has consumed. Example: payload 10000 bytes, 3072 consumed, size 8000: a breach.
        if (type == AE_IFREG && archive_entry_size(entry) > payloadSize_ - archive_filter_bytes(a, 0))
            return ProfileRule::SizeBeyondData;

        // Where it goes: the first entry is the top folder, and every later
        // one is under it, after its own folder.
        const Kind kind = type == AE_IFDIR ? Kind::Folder : type == AE_IFLNK ? Kind::Link : Kind::File;
        // The first entry must be a folder with no slash in its name. It becomes top_, and an
        // empty relative_ tells make to set the top's own mode and time.
        if (top_.empty()) {
            if (kind != Kind::Folder || name.find('/') != std::string::npos)
                return ProfileRule::OutsideTop;
            top_ = name;
            relative_.clear();
            return std::nullopt;
        }
        if (name == top_)
            return ProfileRule::Duplicate;
        // A later name must be top_ followed by '/'; with top "top", both "topx/a" and "top" plus
        // nothing after it fail here.
        if (name.size() <= top_.size() || name.compare(0, top_.size(), top_) != 0 || name[top_.size()] != '/')
            return ProfileRule::OutsideTop;
        relative_ = name.substr(top_.size() + 1);
        const size_t slash = relative_.rfind('/');
        if (slash != std::string::npos) {
            // Example: "top/a/b" has the relative path "a/b", whose parent "a" must have been
            // listed earlier, and as a folder.
            const auto parent = kinds_.find(relative_.substr(0, slash));
            if (parent == kinds_.end())
                return ProfileRule::ParentNotListed;
            if (parent->second != Kind::Folder)
                return ProfileRule::UnderLinkOrFile;
        }
        // Two entries with the same path below the top are refused.
        if (!kinds_.emplace(relative_, kind).second)
            return ProfileRule::Duplicate;
        return std::nullopt;
    }

    // Makes the entry that passed the checks; a rule broken by its data is returned.
    std::optional<ProfileRule> make(struct archive *a, archive_entry *entry)
    {
        const mode_t type = archive_entry_filetype(entry);
        // The special mode bits have already been refused by check, so only the permission bits
        // are passed on.
        const mode_t mode = archive_entry_perm(entry) & 0777;
        // An entry without a modification time is passed UTIME_OMIT in place of nanoseconds.
        const timespec modified = archive_entry_mtime_is_set(entry)
            ? timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}
            : timespec{0, UTIME_OMIT};
        if (relative_.empty()) {
            if (staging_)
                staging_->setTop(mode, modified);
            return std::nullopt;
        }
        if (type == AE_IFDIR) {
            if (staging_)
                written(staging_->addFolder(relative_, mode, modified));
            return std::nullopt;
        }
        if (type == AE_IFLNK) {
            if (staging_)
                written(staging_->addLink(relative_, archive_entry_symlink(entry), modified));
            return std::nullopt;
        }
        // A failure here clears staging_, so the loop below still reads and checks the data but
        // writes none of it.
        if (staging_)
            written(staging_->beginFile(relative_));
        la_int64_t expected = 0;
        // Each block must start where the last one ended. Example: 4096 bytes at offset 0 followed
        // by a block at offset 8192 is a hole, so the entry is refused as Sparse.
        for (;;) {
            const void *data = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(a, &data, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK)
                return truncated(a) ? ProfileRule::SizeBeyondData : ProfileRule::Unreadable;
            // A hole: data that the archive does not hold.
            if (offset != expected)
                return ProfileRule::Sparse;
            expected += la_int64_t(size);
            if (staging_ && size > 0)
                written(staging_->writeFile(data, size));
        }
        // The bytes read must add up to the size in the header.
        if (expected != archive_entry_size(entry))
            return ProfileRule::SizeBeyondData;
        if (staging_)
            written(staging_->endFile(mode, modified));
        return std::nullopt;
    }

    // Both end-of-archive blocks, then nothing but zeros (a record's padding).
    bool endIsSound() const
    {
        // Example: a 4096-byte payload with endsAt_ 3072 leaves exactly the 1024 bytes required,
        // and zerosFrom_ at most 3072 means bytes 3072 to 4095 are all zero.
        return endsAt_ >= 0 && feed_.bytesRead() == payloadSize_ && payloadSize_ - endsAt_ >= 1024
            && feed_.zerosFrom() <= endsAt_;
    }

    TarHeaderCheck strict_;
    PayloadFeed feed_;
    const qint64 payloadSize_;
    files::StagingFolder *staging_;
    bool writeFailed_ = false;
    std::string top_;
    std::string relative_; // the current entry's path below the top
    std::unordered_map<std::string, Kind> kinds_;
    // Stays -1 unless read got through every header to ARCHIVE_EOF.
    qint64 endsAt_ = -1;
};

} // namespace

// A fresh Restore per call, so top_, kinds_ and the counters never carry over from one payload to
// the next.
RestoreResult restoreFolder(const NextBlock &next, qint64 payloadSize, files::StagingFolder *staging)
{
    return Restore(next, payloadSize, staging).run();
}

// Only the first header is read, from memory. A head too short to hold a whole header fails to
// parse and gives false.
bool startsWithFolder(QByteArrayView head)
{
    const Utf8Locale utf8;
    ArchivePtr a = newTarReader();
    if (!a || archive_read_open_memory(a.get(), head.data(), size_t(head.size())) != ARCHIVE_OK)
        return false;
    archive_entry *entry = nullptr;
    const int header = archive_read_next_header(a.get(), &entry);
    return (header == ARCHIVE_OK || header == ARCHIVE_WARN) && archive_entry_filetype(entry) == AE_IFDIR;
}

} // namespace vardelin::archive
