// SPDX-License-Identifier: MIT
#include "stream/key_derivation.h"

#include <sodium.h>

#include <cstdlib>

namespace vardelin::stream {

namespace {
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "VRDLNKEY";
constexpr std::uint64_t kHeaderKeyId = 1;
constexpr std::uint64_t kPayloadKeyId = 2;
constexpr std::uint32_t kib(std::size_t bytes) { return std::uint32_t(bytes / 1024); }
} // namespace

KdfCost KdfCost::interactive()
{
    return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, kib(crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE)};
}
KdfCost KdfCost::moderate()
{
    return {crypto_pwhash_argon2id_OPSLIMIT_MODERATE, kib(crypto_pwhash_argon2id_MEMLIMIT_MODERATE)};
}
KdfCost KdfCost::sensitive()
{
    return {crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE, kib(crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE)};
}
KdfCost KdfCost::cheapest()
{
    return {crypto_pwhash_argon2id_OPSLIMIT_MIN, kib(crypto_pwhash_argon2id_MEMLIMIT_MIN)};
}

bool KdfCost::isAccepted() const
{
    const KdfCost low = cheapest();
    const KdfCost high = sensitive();
    return opsLimit >= low.opsLimit && opsLimit <= high.opsLimit && memLimitKiB >= low.memLimitKiB
        && memLimitKiB <= high.memLimitKiB;
}

Salt randomSalt()
{
    // A fixed salt would give every file of one password the same keys:
    // without libsodium's generator there is no safe way on.
    if (!ensureSodium())
        std::abort();
    Salt salt{};
    randombytes_buf(salt.data(), salt.size());
    return salt;
}

KeyDerivationResult deriveStreamKeys(QByteArrayView password, const Salt &salt,
                                     const KdfCost &cost, StreamKeys &keys)
{
    if (!cost.isAccepted())
        return KeyDerivationResult::CostRefused;
    SecretBytes master(kKeySize);
    SecretBytes headerKey(kKeySize);
    SecretBytes payloadKey(kKeySize);
    if (!master.isValid() || !headerKey.isValid() || !payloadKey.isValid())
        return KeyDerivationResult::OutOfMemory;
    if (crypto_pwhash(master.data(), master.size(), password.data(),
                      static_cast<unsigned long long>(password.size()), salt.data(), cost.opsLimit,
                      std::size_t(cost.memLimitKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return KeyDerivationResult::OutOfMemory;
    crypto_kdf_derive_from_key(headerKey.data(), headerKey.size(), kHeaderKeyId, kKdfContext, master.data());
    crypto_kdf_derive_from_key(payloadKey.data(), payloadKey.size(), kPayloadKeyId, kKdfContext, master.data());
    keys.salt = salt;
    keys.cost = cost;
    keys.headerKey = std::move(headerKey);
    keys.payloadKey = std::move(payloadKey);
    return KeyDerivationResult::Ok;
}

} // namespace vardelin::stream
