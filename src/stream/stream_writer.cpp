// SPDX-License-Identifier: MIT
#include "stream/stream_writer.h"

#include "stream/chunk_cipher.h"
#include "stream/stream_header.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vardelin::stream {

StreamWriter::StreamWriter(QIODevice &out, const StreamKeys &keys)
    : out_(out), keys_(keys), chunk_(std::size_t(kChunkPlainSize)), firstChunk_(std::size_t(kChunkPlainSize)),
      pending_(16 * kChunkCipherSize, '\0')
{
}

bool StreamWriter::fail(StreamError error)
{
    if (error_ == StreamError::None)
        error_ = error;
    return false;
}

qint64 StreamWriter::sizeFor(qint64 plainBytes, unsigned char version)
{
    // The final chunk carries the last flag even when full, and exists even when empty.
    const qint64 chunks = std::max<qint64>(1, (plainBytes + kChunkPlainSize - 1) / kChunkPlainSize);
    return headerSizeOf(version) + plainBytes + chunks * kChunkTagSize;
}

bool StreamWriter::begin()
{
    if (error_ != StreamError::None)
        return false;
    if (!chunk_.isValid() || !firstChunk_.isValid() || !keys_.payloadKey.isValid() || !keys_.headerKey.isValid())
        return fail(StreamError::OutOfMemory);
    const QByteArray header = sealedHeader(keys_);
    if (out_.write(header) != header.size())
        return fail(StreamError::WriteFailed);
    begun_ = true;
    return true;
}

bool StreamWriter::write(QByteArrayView data)
{
    if (error_ != StreamError::None || !begun_ || finished_)
        return fail(StreamError::WriteFailed);
    const char *from = data.data();
    qsizetype size = data.size();
    while (size > 0) {
        // A full chunk is sealed only when more data comes, so the final
        // chunk may be full and still carry the last flag.
        if (fill_ == kChunkPlainSize && !flushFullChunk())
            return false;
        // Whole chunks with more bytes after them are sealed straight from
        // the caller's buffer, saving a copy of the payload. Chunk 0 is held
        // back and a chunk that may be the last waits, so those are copied.
        while (fill_ == 0 && index_ > 0 && size > kChunkPlainSize) {
            if (!seal(index_, false, from, kChunkPlainSize))
                return false;
            if (pendingSize_ + kChunkCipherSize > pending_.size() && !writePending())
                return false;
            ++index_;
            from += kChunkPlainSize;
            size -= kChunkPlainSize;
        }
        const qsizetype n = std::min(size, kChunkPlainSize - fill_);
        std::memcpy(chunk_.data() + fill_, from, std::size_t(n));
        fill_ += n;
        from += n;
        size -= n;
    }
    return true;
}

bool StreamWriter::flushFullChunk()
{
    if (index_ == 0) {
        // Hold the first chunk back and reserve its place in the file.
        std::swap(firstChunk_, chunk_);
        std::fill_n(pending_.data() + pendingSize_, kChunkCipherSize, '\0');
        pendingSize_ += kChunkCipherSize;
    } else if (!seal(index_, false, chunk_, fill_)) {
        return false;
    }
    if (pendingSize_ + kChunkCipherSize > pending_.size() && !writePending())
        return false;
    ++index_;
    fill_ = 0;
    return true;
}

bool StreamWriter::seal(std::uint64_t index, bool last, const SecretBytes &plain, qsizetype size)
{
    return seal(index, last, reinterpret_cast<const char *>(plain.data()), size);
}

bool StreamWriter::seal(std::uint64_t index, bool last, const char *plain, qsizetype size)
{
    if (!sealChunk(keys_.payloadKey, index, last, plain, size, pending_.data() + pendingSize_))
        return fail(StreamError::WriteFailed);
    pendingSize_ += size + kChunkTagSize;
    return true;
}

bool StreamWriter::writePending()
{
    const qsizetype size = std::exchange(pendingSize_, 0);
    return out_.write(pending_.constData(), size) == size || fail(StreamError::WriteFailed);
}

bool StreamWriter::patchFirstChunk(qint64 plainOffset, QByteArrayView data)
{
    if (error_ != StreamError::None || finished_)
        return false;
    SecretBytes &first = index_ == 0 ? chunk_ : firstChunk_;
    const qsizetype written = index_ == 0 ? fill_ : kChunkPlainSize;
    if (plainOffset < 0 || plainOffset + data.size() > written)
        return fail(StreamError::WriteFailed);
    std::memcpy(first.data() + plainOffset, data.data(), std::size_t(data.size()));
    return true;
}

bool StreamWriter::finish()
{
    if (error_ != StreamError::None || !begun_ || finished_)
        return fail(StreamError::WriteFailed);
    finished_ = true;
    if (!seal(index_, true, chunk_, fill_) || !writePending())
        return false;
    if (index_ > 0) {
        const qint64 end = out_.pos();
        if (!out_.seek(headerSizeOf(keys_.version)) || !seal(0, false, firstChunk_, kChunkPlainSize) || !writePending()
            || !out_.seek(end))
            return fail(StreamError::WriteFailed);
    }
    return true;
}

} // namespace vardelin::stream
