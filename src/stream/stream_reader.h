#pragma once

#include "stream/key_derivation.h"
#include "stream/stream_error.h"
#include "stream/stream_header.h"

#include <QByteArray>
#include <QIODevice>
#include <sodium.h>

namespace vardelin::stream {

// Reads an encrypted stream front to back. Every chunk is authenticated
// before any of its bytes are handed out; length prefixes are checked
// against what remains of the device before they are trusted.
class StreamReader {
public:
    explicit StreamReader(QIODevice &in);
    ~StreamReader();
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // Reads and checks the header's plain fields (magic, version, cost bounds).
    bool readHeader();
    const ParsedHeader &header() const { return header_; }
    // Checks the header's MAC under keys derived for this header's salt and cost.
    bool unlock(const StreamKeys &keys);

    bool readInt32(quint32 &value);
    bool readText(qsizetype maxLength, QByteArray &text);
    bool readBytesLength(quint64 &size);
    // Up to maxSize bytes of the stream, valid until the next call; empty on error.
    QByteArrayView readSome(qint64 maxSize);
    // True once every chunk has been read, the final one included.
    bool atEnd();

    StreamError error() const { return error_; }

    // BLAKE2b over the tags of the chunks opened so far. Two passes over a
    // file that give the same digest, every chunk authenticated, read the
    // same plaintext.
    QByteArray chunkTagsDigest() const;

private:
    bool fail(StreamError error);
    bool take(char *out, qint64 size);
    bool loadNextChunk();
    qint64 remainingUpperBound() const;

    QIODevice &in_;
    const StreamKeys *keys_ = nullptr;
    ParsedHeader header_;
    QByteArray headerBytes_;
    QByteArray cipher_;
    QByteArray plain_;
    qsizetype plainSize_ = 0;
    qsizetype plainPos_ = 0;
    std::uint64_t nextIndex_ = 0;
    bool lastSeen_ = false;
    crypto_generichash_state tags_{};
    StreamError error_ = StreamError::None;
};

} // namespace vardelin::stream
