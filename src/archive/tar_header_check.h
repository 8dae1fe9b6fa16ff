// SPDX-License-Identifier: MIT
#pragma once

#include "archive/profile_rules.h"

#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vardelin::archive {

// A strict second reading of the tar headers, fed the bytes libarchive reads
// as it reads them. libarchive parses numbers leniently ("12abc" is 12, "abc"
// is 0), cuts names at a NUL and takes ACL, xattr and file-flag records
// without a warning; this reads the same 512-byte headers, pax x/g records
// and GNU long names, skips file data by the declared size, and names the
// first rule each entry's headers break. It judges bytes only: libarchive
// still reads the archive, and the restore builds what libarchive read.
class TarHeaderCheck {
public:
    void feed(const char *data, qsizetype size);

    struct Verdict {
        bool readAlike = false;          // its headers were found where libarchive found them
        std::optional<ProfileRule> rule; // the first rule they break
    };
    // The entry whose headers libarchive read from start up to dataStart.
    // Entries are asked for in order; each is answered once.
    Verdict entry(qint64 start, qint64 dataStart);

    // The modification times restored exactly, as seconds since 1970: from
    // -2^31 (1901-12-13) to 2^34 - 2^31 - 1 (2446-05-10), what ext4 holds.
    static constexpr std::int64_t kEarliestTime = -(std::int64_t(1) << 31);
    static constexpr std::int64_t kLatestTime = (std::int64_t(1) << 34) - (std::int64_t(1) << 31) - 1;

private:
    enum class State { Header, Body, Skip, Done };
    enum class Body { PaxRecords, Name, Ignored };
    enum class Value { Ignored, Name, Count, Time, ModifiedTime };
    enum class Record { Length, Key, Value };

    void header();
    void bodyByte(char c);
    void recordByte(char c);
    void keyEnded();
    void recordEnded();
    void breach(ProfileRule rule);

    State state_ = State::Header;
    qint64 position_ = 0;    // bytes fed so far
    char block_[512] = {};
    int filled_ = 0;         // of block_
    qint64 left_ = 0;        // of the body or the data being skipped
    qint64 padding_ = 0;     // after the body

    // The entry being read: its continuation headers, then its own.
    bool inEntry_ = false;
    qint64 entryStart_ = 0;
    std::optional<ProfileRule> entryRule_;
    std::optional<std::int64_t> paxSize_;

    // The body of a continuation header.
    Body body_ = Body::Ignored;
    bool global_ = false;     // a 'g' header: its records set nothing
    bool nulSeen_ = false;    // in a long name: a NUL, after which only NULs may follow
    Record record_ = Record::Length;
    qint64 recordAt_ = 0;     // the record's first byte, from the body's start
    qint64 bodyAt_ = 0;       // bytes of the body read
    qint64 bodySize_ = 0;
    qint64 recordLength_ = 0;
    bool lengthDigits_ = false;
    std::string key_;         // its first bytes
    bool keyLong_ = false;    // longer than what key_ keeps
    Value value_ = Value::Ignored;
    std::string number_;      // a numeric value, as read
    bool numberTooLong_ = false;

    struct Seen {
        qint64 start;
        qint64 dataStart;
        std::optional<ProfileRule> rule;
    };
    std::deque<Seen> seen_;
};

} // namespace vardelin::archive
