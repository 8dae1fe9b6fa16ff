// SPDX-License-Identifier: MIT
#pragma once

#include "stream/secret_bytes.h"

#include <QtGlobal>
#include <cstdint>

namespace vardelin::stream {

inline constexpr qsizetype kChunkPlainSize = 64 * 1024;
inline constexpr qsizetype kChunkTagSize = 16;
inline constexpr qsizetype kChunkCipherSize = kChunkPlainSize + kChunkTagSize;

// ChaCha20-Poly1305 (IETF) per chunk. The nonce is the chunk's index as an
// 11-byte big-endian counter followed by a last-chunk flag byte, so chunks
// cannot be reordered, dropped, or declared final anywhere but at the end.
// Chunks are independent of each other: they may be sealed or opened in any order.

// Writes plainSize + kChunkTagSize bytes to cipher; false only if the cipher library fails.
bool sealChunk(const SecretBytes &key, std::uint64_t index, bool last, const char *plain,
               qsizetype plainSize, char *cipher);

// Writes cipherSize - kChunkTagSize bytes to plain; false if the chunk does not authenticate.
bool openChunk(const SecretBytes &key, std::uint64_t index, bool last, const char *cipher,
               qsizetype cipherSize, char *plain);

} // namespace vardelin::stream
