// SPDX-License-Identifier: MIT
#include "archive/tar_header_check.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace vardelin::archive {

namespace {

constexpr qint64 kBlock = 512;

// Where the fields of a header lie (POSIX ustar; GNU tar's differ after the magic).
struct Field {
    int at;
    int size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100}, kDevMajor{329, 8}, kDevMinor{337, 8}, kPrefix{345, 155};
constexpr int kTypeFlag = 156;
constexpr int kMagic = 257;
constexpr int kGnuSparse = 386; // the first old-style sparse entry of a GNU header
constexpr size_t kKeyKept = 64;   // longer than every key that is looked for

qint64 padded(qint64 size)
{
    const qint64 rest = size % kBlock;
    if (rest == 0)
        return size;
    return size > std::numeric_limits<qint64>::max() - kBlock ? std::numeric_limits<qint64>::max()
                                                                : size + kBlock - rest;
}

// A header's number: octal digits after optional spaces, ended by a NUL or a
// space with nothing after it but NULs and spaces (an empty field is 0); or
// GNU tar's base-256, a first byte of 0x80 (positive) or 0xff (negative).
// value is what libarchive reads, even from a malformed field, so that the
// reading goes on where libarchive's does.
struct Number {
    bool wellFormed;
    std::int64_t value;
};

Number headerNumber(const char *block, Field field)
{
    const auto *p = reinterpret_cast<const unsigned char *>(block + field.at);
    const int size = field.size;
    if (p[0] & 0x80) {
        // Two's complement, big-endian, the marker bit standing for the sign:
        // it fits in 64 bits when every byte before the last eight only
        // extends the sign.
        const bool negative = p[0] & 0x40;
        const unsigned char extension = negative ? 0xff : 0x00;
        bool fits = true;
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            const unsigned char byte = i > 0 ? p[i] : negative ? (p[0] | 0x80) : (p[0] & 0x7f);
            if (size - i > 8)
                fits = fits && byte == extension;
            else if (size - i == 8)
                fits = fits && ((byte ^ extension) & 0x80) == 0;
            value = (value << 8) | byte;
        }
        if (!fits)
            return {false, negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max()};
        return {p[0] == 0x80 || p[0] == 0xff, std::int64_t(value)};
    }
    int i = 0;
    while (i < size && (p[i] == ' ' || p[i] == '\t'))
        ++i;
    const bool leadingTab = std::find(p, p + i, '\t') != p + i;
    const bool negative = i < size && p[i] == '-';
    if (negative)
        ++i;
    std::int64_t value = 0;
    while (i < size && p[i] >= '0' && p[i] <= '7')
        value = value * 8 + (p[i++] - '0');
    bool wellFormed = !leadingTab && !negative;
    for (; i < size; ++i)
        if (p[i] != '\0' && p[i] != ' ')
            wellFormed = false;
    return {wellFormed, negative ? -value : value};
}

// A fixed name field: the name, then only NULs.
bool nameFieldSound(const char *block, Field field)
{
    const char *begin = block + field.at;
    const char *end = begin + field.size;
    const char *nul = std::find(begin, end, '\0');
    return std::all_of(nul, end, [](char c) { return c == '\0'; });
}

bool timeInRange(std::int64_t seconds)
{
    return seconds >= TarHeaderCheck::kEarliestTime && seconds <= TarHeaderCheck::kLatestTime;
}

// A pax count: decimal digits that fit in 63 bits.
std::optional<std::int64_t> paxCount(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

void TarHeaderCheck::feed(const char *data, qsizetype size)
{
    while (size > 0 && state_ != State::Done) {
        qsizetype take = 0;
        switch (state_) {
        case State::Header:
            if (filled_ == 0 && !inEntry_) {
                inEntry_ = true;
                entryStart_ = position_;
            }
            take = std::min<qsizetype>(size, kBlock - filled_);
            std::memcpy(block_ + filled_, data, size_t(take));
            filled_ += int(take);
            position_ += take;
            if (filled_ == kBlock)
                header();
            break;
        case State::Body:
            take = qsizetype(std::min<qint64>(size, left_));
            for (qsizetype i = 0; i < take && body_ != Body::Ignored; ++i)
                bodyByte(data[i]);
            position_ += take;
            left_ -= take;
            if (left_ == 0) {
                if (body_ == Body::PaxRecords && (record_ != Record::Length || lengthDigits_))
                    breach(ProfileRule::Unreadable);
                left_ = padding_;
                state_ = left_ > 0 ? State::Skip : State::Header;
            }
            break;
        case State::Skip:
            take = qsizetype(std::min<qint64>(size, left_));
            position_ += take;
            left_ -= take;
            if (left_ == 0)
                state_ = State::Header;
            break;
        case State::Done:
            break;
        }
        data += take;
        size -= take;
    }
}

TarHeaderCheck::Verdict TarHeaderCheck::entry(qint64 start, qint64 dataStart)
{
    while (!seen_.empty() && seen_.front().start < start)
        seen_.pop_front();
    if (seen_.empty() || seen_.front().start != start || seen_.front().dataStart != dataStart)
        return {};
    const Verdict verdict{true, seen_.front().rule};
    seen_.pop_front();
    return verdict;
}

void TarHeaderCheck::breach(ProfileRule rule)
{
    if (!entryRule_)
        entryRule_ = rule;
}

void TarHeaderCheck::header()
{
    filled_ = 0;
    if (std::all_of(std::begin(block_), std::end(block_), [](char c) { return c == '\0'; })) {
        // The end of the archive; what follows is judged by the restore.
        state_ = State::Done;
        return;
    }
    const bool gnu = std::memcmp(block_ + kMagic, "ustar  \0", 8) == 0;
    const bool ustar = !gnu && std::memcmp(block_ + kMagic, "ustar", 5) == 0;
    for (const Field field : {kMode, kUid, kGid, kChecksum})
        if (!headerNumber(block_, field).wellFormed)
            breach(ProfileRule::MalformedNumber);
    if (gnu || ustar)
        for (const Field field : {kDevMajor, kDevMinor})
            if (!headerNumber(block_, field).wellFormed)
                breach(ProfileRule::MalformedNumber);
    const Number size = headerNumber(block_, kSize);
    const Number modified = headerNumber(block_, kMtime);
    if (!size.wellFormed || size.value < 0 || !modified.wellFormed)
        breach(ProfileRule::MalformedNumber);
    if (!nameFieldSound(block_, kName) || !nameFieldSound(block_, kLinkName)
        || (ustar && !nameFieldSound(block_, kPrefix)))
        breach(ProfileRule::NulInName);

    const char type = block_[kTypeFlag];
    body_ = Body::Ignored;
    switch (type) {
    case 'x':
    case 'X':
    case 'g':
        body_ = Body::PaxRecords;
        global_ = type == 'g';
        record_ = Record::Length;
        recordAt_ = 0;
        recordLength_ = 0;
        lengthDigits_ = false;
        break;
    case 'L':
    case 'K':
        body_ = Body::Name;
        nulSeen_ = false;
        break;
    case 'A': // Solaris ACL
        breach(ProfileRule::AclRecord);
        break;
    case 'V': // a volume label: libarchive reads the next header right after it
        return;
    default: {
        // The entry's own header.
        if (type == 'S' || (gnu && block_[kGnuSparse] != '\0'))
            breach(ProfileRule::Sparse);
        if (modified.wellFormed && !timeInRange(modified.value))
            breach(ProfileRule::TimeOutOfRange);
        // Links, devices, FIFOs and folders have no data unless a pax size says so.
        const bool noData = type >= '1' && type <= '6';
        qint64 dataSize = noData ? 0 : std::max<qint64>(size.value, 0);
        if (paxSize_)
            dataSize = *paxSize_;
        seen_.push_back({entryStart_, position_, entryRule_});
        const bool broken = entryRule_.has_value();
        inEntry_ = false;
        entryRule_.reset();
        paxSize_.reset();
        // Past the first broken entry the restore asks for nothing more.
        if (broken) {
            state_ = State::Done;
            return;
        }
        left_ = padded(dataSize);
        state_ = left_ > 0 ? State::Skip : State::Header;
        return;
    }
    }
    // A continuation header's body: records or a name, then its padding.
    bodyAt_ = 0;
    left_ = std::max<qint64>(size.value, 0);
    bodySize_ = left_;
    padding_ = padded(left_) - left_;
    state_ = left_ > 0 ? State::Body : State::Header;
    if (body_ == Body::PaxRecords && left_ == 0)
        body_ = Body::Ignored;
}

void TarHeaderCheck::bodyByte(char c)
{
    switch (body_) {
    case Body::PaxRecords:
        recordByte(c);
        break;
    case Body::Name:
        if (nulSeen_ && c != '\0') {
            breach(ProfileRule::NulInName);
            body_ = Body::Ignored;
        }
        nulSeen_ = nulSeen_ || c == '\0';
        break;
    case Body::Ignored:
        break;
    }
    ++bodyAt_;
}

// One byte of "LENGTH KEY=VALUE\n" records, LENGTH counting the whole record.
void TarHeaderCheck::recordByte(char c)
{
    const auto framing = [this] {
        breach(ProfileRule::Unreadable);
        body_ = Body::Ignored;
    };
    const qint64 last = recordAt_ + recordLength_ - 1; // the record's '\n'
    switch (record_) {
    case Record::Length:
        if (c >= '0' && c <= '9') {
            lengthDigits_ = true;
            recordLength_ = recordLength_ * 10 + (c - '0');
            if (recordLength_ > 1'000'000'000)
                framing();
        } else if (c == ' ' && lengthDigits_) {
            // At least "=" and "\n" after the space, all within the body.
            if (recordLength_ < bodyAt_ - recordAt_ + 4 || recordAt_ + recordLength_ > bodySize_)
                return framing();
            record_ = Record::Key;
            key_.clear();
            keyLong_ = false;
        } else {
            framing();
        }
        break;
    case Record::Key:
        if (bodyAt_ == last || c == '\0' || (c == '=' && key_.empty()))
            return framing();
        if (c == '=') {
            record_ = Record::Value;
            keyEnded();
        } else if (key_.size() < kKeyKept) {
            key_.push_back(c);
        } else {
            keyLong_ = true;
        }
        break;
    case Record::Value:
        if (bodyAt_ == last) {
            if (c != '\n')
                return framing();
            recordEnded();
            record_ = Record::Length;
            recordAt_ = bodyAt_ + 1;
            recordLength_ = 0;
            lengthDigits_ = false;
            break;
        }
        switch (value_) {
        case Value::Name:
            if (c == '\0')
                breach(ProfileRule::NulInName);
            break;
        case Value::Count:
        case Value::Time:
        case Value::ModifiedTime:
            if (number_.size() < 64)
                number_.push_back(c);
            else
                numberTooLong_ = true;
            break;
        case Value::Ignored:
            break;
        }
        break;
    }
}

void TarHeaderCheck::keyEnded()
{
    // A key longer than any that is known can only begin like one.
    const std::string_view key = keyLong_ ? std::string_view() : std::string_view(key_);
    const std::string_view start = key_;
    number_.clear();
    numberTooLong_ = false;
    value_ = Value::Ignored;
    if (key == "path" || key == "linkpath")
        value_ = Value::Name;
    else if (key == "size" || key == "uid" || key == "gid" || key == "SCHILY.devmajor" || key == "SCHILY.devminor"
             || key == "SCHILY.dev" || key == "SCHILY.ino" || key == "SCHILY.nlink")
        value_ = Value::Count;
    else if (key == "mtime")
        value_ = Value::ModifiedTime;
    else if (key == "atime" || key == "ctime" || key == "LIBARCHIVE.creationtime")
        value_ = Value::Time;
    else if (start.starts_with("SCHILY.acl."))
        breach(ProfileRule::AclRecord);
    else if (start.starts_with("SCHILY.xattr.") || start.starts_with("LIBARCHIVE.xattr.") || key == "RHT.security.selinux")
        breach(ProfileRule::XattrRecord);
    else if (key == "SCHILY.fflags")
        breach(ProfileRule::FileFlags);
    else if (start.starts_with("GNU.sparse.") || key == "SUN.holesdata" || key == "SCHILY.realsize")
        breach(ProfileRule::Sparse);
}

void TarHeaderCheck::recordEnded()
{
    if (value_ == Value::Count) {
        const std::optional<std::int64_t> count = numberTooLong_ ? std::nullopt : paxCount(number_);
        if (!count)
            breach(ProfileRule::MalformedNumber);
        else if (!keyLong_ && key_ == "size" && !global_)
            paxSize_ = *count;
        return;
    }
    if (value_ != Value::Time && value_ != Value::ModifiedTime)
        return;
    // [-]SECONDS[.FRACTION], in decimal.
    std::string_view text = number_;
    const bool negative = text.starts_with('-');
    if (negative)
        text.remove_prefix(1);
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (numberTooLong_ || !digits(whole) || (dot != std::string_view::npos && !digits(fraction))) {
        breach(ProfileRule::MalformedNumber);
        return;
    }
    if (value_ != Value::ModifiedTime)
        return;
    const std::optional<std::int64_t> seconds = paxCount(whole);
    // libarchive reads "-1.5" as -0.5: a time before 1970 is exact only in whole seconds.
    const bool fractionBeforeEpoch = negative && fraction.find_first_not_of('0') != std::string_view::npos;
    if (!seconds || !timeInRange(negative ? -*seconds : *seconds) || fractionBeforeEpoch)
        breach(ProfileRule::TimeOutOfRange);
}

} // namespace vardelin::archive
