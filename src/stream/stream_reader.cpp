// SPDX-License-Identifier: MIT
#include "stream/stream_reader.h"

#include "stream/chunk_cipher.h"

#include <QtEndian>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vardelin::stream {

namespace {

// Reads until size bytes or the end; -1 on a device error.
qint64 readFully(QIODevice &in, char *out, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = in.read(out + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

} // namespace

StreamReader::StreamReader(QIODevice &in)
    : in_(in), cipher_(kChunkCipherSize, Qt::Uninitialized)
{
    ensureSodium();
    crypto_generichash_init(&tags_, nullptr, 0, crypto_generichash_BYTES);
}

bool StreamReader::fail(StreamError error)
{
    if (error_ == StreamError::None)
        error_ = error;
    return false;
}

bool StreamReader::readHeader()
{
    if (error_ != StreamError::None)
        return false;
    // The version byte says how long the header is: read up to it first, so
    // that no byte of chunk 0 is taken for a shorter header's.
    headerBytes_.resize(kLongestHeaderSize);
    qint64 got = readFully(in_, headerBytes_.data(), kMagicSize + 1);
    if (got == kMagicSize + 1) {
        const qsizetype size = headerSizeOf(static_cast<unsigned char>(headerBytes_[kMagicSize]));
        const qint64 rest = size > 0 ? readFully(in_, headerBytes_.data() + got, size - got) : 0;
        got = rest < 0 ? -1 : got + rest;
    }
    if (got < 0)
        return fail(StreamError::ReadFailed);
    headerBytes_.truncate(got);
    const StreamError parsed = parseHeader(headerBytes_, header_);
    return parsed == StreamError::None || fail(parsed);
}

bool StreamReader::unlock(const StreamKeys &keys)
{
    if (error_ != StreamError::None || headerBytes_.size() != headerSizeOf(header_.version))
        return fail(StreamError::Damaged);
    // Keys derived for another header: the file changed since they were derived.
    if (keys.version != header_.version || keys.salt != header_.salt || !(keys.cost == header_.cost)
        || keys.fileNonce != header_.fileNonce)
        return fail(StreamError::Damaged);
    if (!headerMacMatches(headerBytes_, keys))
        return fail(StreamError::WrongPassword);
    keys_ = &keys;
    return true;
}

qint64 StreamReader::remainingUpperBound() const
{
    const qint64 unread = std::max<qint64>(0, in_.size() - in_.pos());
    return (plainSize_ - plainPos_) + unread;
}

bool StreamReader::loadNextChunk()
{
    if (error_ != StreamError::None || !keys_)
        return fail(StreamError::Damaged);
    if (lastSeen_)
        return fail(StreamError::Damaged); // asked for more than the stream holds
    const qint64 got = readFully(in_, cipher_.data(), kChunkCipherSize);
    if (got < 0)
        return fail(StreamError::ReadFailed);
    const bool last = got < kChunkCipherSize || in_.atEnd();
    // Only a stream with no content at all may end in an empty chunk.
    if (got < kChunkTagSize || (last && got == kChunkTagSize && nextIndex_ > 0))
        return fail(StreamError::Damaged);
    // Guarded memory is mapped, locked and filled when it is made: only as
    // much as the first chunk needs, so a stream of one short chunk (a
    // small file) never pays for a whole one. Only the last chunk is shorter.
    if (!plain_.isValid() || plain_.size() < std::size_t(got - kChunkTagSize)) {
        plain_ = SecretBytes(std::size_t(got - kChunkTagSize));
        if (!plain_.isValid())
            return fail(StreamError::OutOfMemory);
    }
    if (!openChunk(keys_->payloadKey, nextIndex_, last, cipher_.constData(), got, reinterpret_cast<char *>(plain_.data())))
        return fail(StreamError::Damaged);
    crypto_generichash_update(&tags_, reinterpret_cast<const unsigned char *>(cipher_.constData()) + got - kChunkTagSize,
                              kChunkTagSize);
    plainSize_ = got - kChunkTagSize;
    plainPos_ = 0;
    ++nextIndex_;
    lastSeen_ = last;
    return true;
}

QByteArrayView StreamReader::readSome(qint64 maxSize)
{
    if (error_ != StreamError::None || maxSize <= 0)
        return {};
    if (plainPos_ == plainSize_ && !loadNextChunk())
        return {};
    const qsizetype n = qsizetype(std::min<qint64>(maxSize, plainSize_ - plainPos_));
    QByteArrayView view(reinterpret_cast<const char *>(plain_.data()) + plainPos_, n);
    plainPos_ += n;
    return view;
}

bool StreamReader::read(char *out, qint64 size)
{
    while (size > 0) {
        const QByteArrayView part = readSome(size);
        if (part.isEmpty())
            return fail(StreamError::Damaged);
        std::memcpy(out, part.data(), std::size_t(part.size()));
        out += part.size();
        size -= part.size();
    }
    return true;
}

QByteArray StreamReader::chunkTagsDigest() const
{
    crypto_generichash_state copy = tags_;
    QByteArray digest(crypto_generichash_BYTES, '\0');
    crypto_generichash_final(&copy, reinterpret_cast<unsigned char *>(digest.data()), std::size_t(digest.size()));
    return digest;
}

bool StreamReader::atEnd()
{
    if (error_ != StreamError::None || !keys_)
        return false;
    while (plainPos_ == plainSize_) {
        if (lastSeen_)
            return true;
        if (!loadNextChunk())
            return false;
    }
    return false;
}

} // namespace vardelin::stream
