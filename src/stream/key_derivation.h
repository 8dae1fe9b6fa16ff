// SPDX-License-Identifier: MIT
#pragma once

#include "stream/secret_bytes.h"

#include <array>
#include <cstdint>

namespace vardelin::stream {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kFileNonceSize = 16;
using Salt = std::array<unsigned char, kSaltSize>;
using FileNonce = std::array<unsigned char, kFileNonceSize>;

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
    unsigned char version = 1; // of the header they seal: 2 takes them from the file nonce's key
    Salt salt{};
    FileNonce fileNonce{}; // version 2 only
    KdfCost cost;
    SecretBytes headerKey;  // MAC over the header: tells a wrong password apart
    SecretBytes payloadKey; // seals the chunks
};

enum class KeyDerivationResult { Ok, CostRefused, OutOfMemory };

// Argon2id of the password for one salt and cost: the one costly step.
struct MasterKey {
    Salt salt{};
    KdfCost cost;
    SecretBytes key;
};

KeyDerivationResult deriveMasterKey(QByteArrayView password, const Salt &salt, const KdfCost &cost,
                                    MasterKey &master);

// The keys of one file under a master: version 1's are the master's own
// subkeys; version 2's are those of the file key, a keyed BLAKE2b of the
// file's nonce. False only when guarded memory runs out.
bool streamKeysFromMaster(const MasterKey &master, unsigned char version, const FileNonce &nonce,
                          StreamKeys &keys);

// Version 1's keys, from a derivation of their own.
KeyDerivationResult deriveStreamKeys(QByteArrayView password, const Salt &salt,
                                     const KdfCost &cost, StreamKeys &keys);

Salt randomSalt();
FileNonce randomFileNonce();

// How many Argon2id derivations this process has made: lets tests count
// them per run.
int keyDerivationCount();

} // namespace vardelin::stream
