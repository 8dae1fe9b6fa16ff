#pragma once

#include "stream/key_derivation.h"
#include "stream/stream_error.h"

#include <QByteArray>
#include <QIODevice>

namespace vardelin::stream {

// Writes an encrypted stream: header, then typed items packed into sealed
// 64 KiB chunks. The first chunk is sealed last, so a value known only after
// the body (a digest) can still be patched into it; the device must be seekable.
class StreamWriter {
public:
    StreamWriter(QIODevice &out, const StreamKeys &keys);
    ~StreamWriter();
    StreamWriter(const StreamWriter &) = delete;
    StreamWriter &operator=(const StreamWriter &) = delete;

    bool begin();
    bool writeInt32(quint32 value);       // 4 bytes little-endian
    bool writeText(QByteArrayView text);  // u32 LE length, then the bytes
    bool writeBytesLength(quint64 size);  // u64 LE length; the bytes follow through writeRaw
    bool writeRaw(QByteArrayView data);
    // Overwrites bytes already written, as long as they lie in the first chunk.
    bool patchFirstChunk(qint64 plainOffset, QByteArrayView data);
    bool finish();

    qint64 plainPosition() const { return qint64(index_) * chunk_.size() + fill_; }
    StreamError error() const { return error_; }

private:
    bool fail(StreamError error);
    bool put(const char *data, qsizetype size);
    bool sealAndWrite(std::uint64_t index, bool last, const QByteArray &plain, qsizetype size);
    bool flushFullChunk();

    QIODevice &out_;
    const StreamKeys &keys_;
    QByteArray chunk_;
    QByteArray firstChunk_; // held back until finish() once a second chunk starts
    QByteArray cipher_;
    qsizetype fill_ = 0;
    std::uint64_t index_ = 0;
    bool begun_ = false;
    bool finished_ = false;
    StreamError error_ = StreamError::None;
};

} // namespace vardelin::stream
