// SPDX-License-Identifier: MIT
#pragma once

#include "stream/secret_bytes.h"

#include <array>
#include <cstdint>

namespace vardelin::stream {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
using Salt = std::array<unsigned char, kSaltSize>;

// Argon2id cost: passes and memory. Travels in the stream header.
struct KdfCost {
    std::uint32_t opsLimit = 0;
    std::uint32_t memLimitKiB = 0;

    static KdfCost interactive();
    static KdfCost moderate();
    static KdfCost sensitive();
    static KdfCost cheapest(); // the floor the reader accepts; for tests and samples

    // Costs outside these bounds are refused before any memory is taken,
    // so a crafted header cannot make reading take gigabytes or minutes.
    bool isAccepted() const;
    friend bool operator==(const KdfCost &, const KdfCost &) = default;
};

// Keys for one stream: derived once from the password and reused for every
// pass over the same file.
struct StreamKeys {
    Salt salt{};
    KdfCost cost;
    SecretBytes headerKey;  // MAC over the header: tells a wrong password apart
    SecretBytes payloadKey; // seals the chunks
};

enum class KeyDerivationResult { Ok, CostRefused, OutOfMemory };

KeyDerivationResult deriveStreamKeys(QByteArrayView password, const Salt &salt,
                                     const KdfCost &cost, StreamKeys &keys);

Salt randomSalt();

} // namespace vardelin::stream
