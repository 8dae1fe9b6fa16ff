// SPDX-License-Identifier: MIT
#pragma once

#include "stream/key_derivation.h"
#include "stream/stream_error.h"

#include <QByteArray>

namespace vardelin::stream {

// Version 1: magic(8) version(1) kdf(1) ops(4 LE) memKiB(4 LE) salt(16) mac(32).
// Version 2 puts a file nonce(16) before the MAC.
inline constexpr char kMagic[] = "VARDELIN";
inline constexpr qsizetype kMagicSize = 8;
inline constexpr unsigned char kFormatVersion = 1;  // a single file's
inline constexpr unsigned char kFormatVersion2 = 2; // the files of a run that share one derivation
inline constexpr unsigned char kKdfArgon2id13 = 2;
inline constexpr qsizetype kHeaderMacSize = 32;
inline constexpr qsizetype kHeaderBodySize = kMagicSize + 1 + 1 + 4 + 4 + qsizetype(kSaltSize);
inline constexpr qsizetype kHeaderSize = kHeaderBodySize + kHeaderMacSize;
inline constexpr qsizetype kHeaderBodySizeV2 = kHeaderBodySize + qsizetype(kFileNonceSize);
inline constexpr qsizetype kHeaderSizeV2 = kHeaderBodySizeV2 + kHeaderMacSize;
inline constexpr qsizetype kLongestHeaderSize = kHeaderSizeV2;

// The header's length for a version this program reads; 0 for any other.
qsizetype headerSizeOf(unsigned char version);

struct ParsedHeader {
    unsigned char version = kFormatVersion;
    KdfCost cost;
    Salt salt{};
    FileNonce fileNonce{}; // version 2 only
};

// The complete header for these keys, MAC included, of their version.
QByteArray sealedHeader(const StreamKeys &keys);

// Checks magic, version and bounds. Returns None, NotOurs or Damaged.
StreamError parseHeader(QByteArrayView bytes, ParsedHeader &parsed);

// Constant-time check of the header's MAC under the derived keys.
bool headerMacMatches(QByteArrayView header, const StreamKeys &keys);

// The keys of a file with this header, from a derivation of their own.
KeyDerivationResult deriveKeysForHeader(QByteArrayView password, const ParsedHeader &header, StreamKeys &keys);

} // namespace vardelin::stream
