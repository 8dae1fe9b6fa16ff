// SPDX-License-Identifier: MIT
#pragma once

#include "stream/chunk_cipher.h"
#include "stream/key_derivation.h"
#include "stream/secret_bytes.h"
#include "stream/stream_error.h"

#include <QByteArray>
#include <QIODevice>

namespace vardelin::stream {

// Writes an encrypted stream: the header, then the bytes given, sealed in
// 64 KiB chunks. The first chunk is sealed last, so bytes known only after
// the body (a digest) can still be patched into it; the device must be
// seekable. What the bytes mean is the caller's business.
class StreamWriter {
public:
    StreamWriter(QIODevice &out, const StreamKeys &keys);
    StreamWriter(const StreamWriter &) = delete;
    StreamWriter &operator=(const StreamWriter &) = delete;

    // The stream's size on disk for this many plain bytes, in a file of this version.
    static qint64 sizeFor(qint64 plainBytes, unsigned char version = 1);

    bool begin();
    bool write(QByteArrayView data);
    // Overwrites bytes already written, as long as they lie in the first chunk.
    bool patchFirstChunk(qint64 plainOffset, QByteArrayView data);
    bool finish();

    qint64 plainPosition() const { return qint64(index_) * kChunkPlainSize + fill_; }
    StreamError error() const { return error_; }

private:
    bool fail(StreamError error);
    bool seal(std::uint64_t index, bool last, const SecretBytes &plain, qsizetype size);
    bool seal(std::uint64_t index, bool last, const char *plain, qsizetype size);
    bool writePending();
    bool flushFullChunk();

    QIODevice &out_;
    const StreamKeys &keys_;
    // Plaintext (the password digest among it) lives in guarded memory.
    SecretBytes chunk_;
    SecretBytes firstChunk_; // held back until finish() once a second chunk starts
    // Sealed chunks wait here and go out a batch at a time: fewer, larger writes.
    QByteArray pending_;
    qsizetype pendingSize_ = 0;
    qsizetype fill_ = 0;
    std::uint64_t index_ = 0;
    bool begun_ = false;
    bool finished_ = false;
    StreamError error_ = StreamError::None;
};

} // namespace vardelin::stream
