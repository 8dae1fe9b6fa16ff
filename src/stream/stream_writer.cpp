#include "stream/stream_writer.h"

#include "stream/chunk_cipher.h"
#include "stream/stream_header.h"

#include <QtEndian>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vardelin::stream {

namespace {
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), std::size_t(bytes.size()));
}
} // namespace

StreamWriter::StreamWriter(QIODevice &out, const StreamKeys &keys)
    : out_(out), keys_(keys), chunk_(kChunkPlainSize, '\0'), cipher_(kChunkCipherSize, '\0')
{
}

StreamWriter::~StreamWriter()
{
    // Chunk buffers hold plaintext, the password digest among it.
    wipe(chunk_);
    wipe(firstChunk_);
}

bool StreamWriter::fail(StreamError error)
{
    if (error_ == StreamError::None)
        error_ = error;
    return false;
}

bool StreamWriter::begin()
{
    if (error_ != StreamError::None)
        return false;
    if (!keys_.payloadKey.isValid() || !keys_.headerKey.isValid())
        return fail(StreamError::OutOfMemory);
    const QByteArray header = sealedHeader(keys_);
    if (out_.write(header) != header.size())
        return fail(StreamError::WriteFailed);
    begun_ = true;
    return true;
}

bool StreamWriter::writeInt32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return put(bytes, 4);
}

bool StreamWriter::writeText(QByteArrayView text)
{
    char length[4];
    qToLittleEndian(quint32(text.size()), length);
    return put(length, 4) && put(text.data(), text.size());
}

bool StreamWriter::writeBytesLength(quint64 size)
{
    char length[8];
    qToLittleEndian(size, length);
    return put(length, 8);
}

bool StreamWriter::writeRaw(QByteArrayView data) { return put(data.data(), data.size()); }

bool StreamWriter::put(const char *data, qsizetype size)
{
    if (error_ != StreamError::None || !begun_ || finished_)
        return fail(StreamError::WriteFailed);
    while (size > 0) {
        // A full chunk is sealed only when more data comes, so the final
        // chunk may be full and still carry the last flag.
        if (fill_ == chunk_.size() && !flushFullChunk())
            return false;
        const qsizetype n = std::min(size, chunk_.size() - fill_);
        std::memcpy(chunk_.data() + fill_, data, std::size_t(n));
        fill_ += n;
        data += n;
        size -= n;
    }
    return true;
}

bool StreamWriter::flushFullChunk()
{
    if (index_ == 0) {
        // Hold the first chunk back and reserve its place in the file.
        firstChunk_ = chunk_;
        cipher_.fill('\0');
        if (out_.write(cipher_) != cipher_.size())
            return fail(StreamError::WriteFailed);
    } else if (!sealAndWrite(index_, false, chunk_, fill_)) {
        return false;
    }
    ++index_;
    fill_ = 0;
    return true;
}

bool StreamWriter::sealAndWrite(std::uint64_t index, bool last, const QByteArray &plain, qsizetype size)
{
    if (!sealChunk(keys_.payloadKey, index, last, plain.constData(), size, cipher_.data()))
        return fail(StreamError::WriteFailed);
    const qsizetype cipherSize = size + kChunkTagSize;
    if (out_.write(cipher_.constData(), cipherSize) != cipherSize)
        return fail(StreamError::WriteFailed);
    return true;
}

bool StreamWriter::patchFirstChunk(qint64 plainOffset, QByteArrayView data)
{
    if (error_ != StreamError::None || finished_)
        return false;
    QByteArray &first = index_ == 0 ? chunk_ : firstChunk_;
    const qsizetype written = index_ == 0 ? fill_ : first.size();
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
    if (!sealAndWrite(index_, true, chunk_, fill_))
        return false;
    if (index_ > 0) {
        const qint64 end = out_.pos();
        if (!out_.seek(kHeaderSize) || !sealAndWrite(0, false, firstChunk_, firstChunk_.size())
            || !out_.seek(end))
            return fail(StreamError::WriteFailed);
    }
    return true;
}

} // namespace vardelin::stream
