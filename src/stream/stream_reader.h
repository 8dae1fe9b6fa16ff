// SPDX-License-Identifier: MIT
#pragma once

#include "stream/key_derivation.h"
#include "stream/secret_bytes.h"
#include "stream/stream_error.h"
#include "stream/stream_header.h"

#include <QByteArray>
#include <QIODevice>
#include <sodium.h>

namespace vardelin::stream {

// Reads an encrypted stream front to back. Every chunk is authenticated
// before any of its bytes are handed out. What the bytes mean is the
// caller's business.
class StreamReader {
public:
    explicit StreamReader(QIODevice &in);
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // Reads and checks the header's plain fields (magic, version, cost bounds).
    bool readHeader();
    const ParsedHeader &header() const { return header_; }
    // Checks the header's MAC under keys derived for this header's salt and cost.
    bool unlock(const StreamKeys &keys);

    // Up to maxSize bytes of the stream, valid until the next call; empty at
    // the end or on error.
    QByteArrayView readSome(qint64 maxSize);
    // Exactly size bytes into out; a stream that ends first is damaged.
    bool read(char *out, qint64 size);
    // True once every chunk has been read, the final one included.
    bool atEnd();
    // No more than this many bytes remain in the stream; lets a caller refuse
    // a length before trusting it.
    qint64 remainingUpperBound() const;

    StreamError error() const { return error_; }
    // Marks the stream damaged: the caller found its bytes inconsistent.
    void failDamaged() { fail(StreamError::Damaged); }

    // BLAKE2b over the tags of the chunks opened so far. Two passes over a
    // file that give the same digest, every chunk authenticated, read the
    // same plaintext.
    QByteArray chunkTagsDigest() const;

private:
    bool fail(StreamError error);
    bool loadNextChunk();

    QIODevice &in_;
    const StreamKeys *keys_ = nullptr;
    ParsedHeader header_;
    QByteArray headerBytes_;
    QByteArray cipher_;
    SecretBytes plain_; // guarded: it is the plaintext
    qsizetype plainSize_ = 0;
    qsizetype plainPos_ = 0;
    std::uint64_t nextIndex_ = 0;
    bool lastSeen_ = false;
    crypto_generichash_state tags_{};
    StreamError error_ = StreamError::None;
};

} // namespace vardelin::stream
