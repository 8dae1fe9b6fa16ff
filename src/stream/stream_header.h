// SPDX-License-Identifier: MIT
#pragma once

#include "stream/key_derivation.h"
#include "stream/stream_error.h"

#include <QByteArray>

namespace vardelin::stream {

// magic(8) version(1) kdf(1) ops(4 LE) memKiB(4 LE) salt(16) mac(32)
inline constexpr char kMagic[] = "VARDELIN";
inline constexpr qsizetype kMagicSize = 8;
inline constexpr unsigned char kFormatVersion = 1;
inline constexpr unsigned char kKdfArgon2id13 = 2;
inline constexpr qsizetype kHeaderMacSize = 32;
inline constexpr qsizetype kHeaderBodySize = kMagicSize + 1 + 1 + 4 + 4 + qsizetype(kSaltSize);
inline constexpr qsizetype kHeaderSize = kHeaderBodySize + kHeaderMacSize;

struct ParsedHeader {
    KdfCost cost;
    Salt salt{};
};

// The complete header for these keys, MAC included.
QByteArray sealedHeader(const StreamKeys &keys);

// Checks magic, version and bounds. Returns None, NotOurs or Damaged.
StreamError parseHeader(QByteArrayView bytes, ParsedHeader &parsed);

// Constant-time check of the header's MAC under the derived keys.
bool headerMacMatches(QByteArrayView header, const StreamKeys &keys);

} // namespace vardelin::stream
