// SPDX-License-Identifier: MIT
#include "stream/key_derivation.h"

#include <sodium.h>

#include <atomic>
#include <cstdlib>

namespace vardelin::stream {

namespace {
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "VRDLNKEY";
constexpr std::uint64_t kHeaderKeyId = 1;
constexpr std::uint64_t kPayloadKeyId = 2;
// Not VRDLNKEY: no file key is made the way a version 1 subkey is.
constexpr unsigned char kFileKeyPersonal[crypto_generichash_blake2b_PERSONALBYTES] = {'V', 'R', 'D', 'L', 'N', 'F', 'K', '2'};
std::atomic<int> derivations{0};
// libsodium's BLAKE2b leaves its final state (the output among it) in a
// stack buffer it does not wipe: Argon2id's last step and every subkey. The
// stack the calls used is wiped after them, so no key outlives them there.
constexpr std::size_t kStackUsedByDerivation = 32 * 1024;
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

FileNonce randomFileNonce()
{
    // Two files of a run with one nonce would share their keys.
    if (!ensureSodium())
        std::abort();
    FileNonce nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

int keyDerivationCount() { return derivations; }

KeyDerivationResult deriveMasterKey(QByteArrayView password, const Salt &salt, const KdfCost &cost,
                                    MasterKey &master)
{
    if (!cost.isAccepted())
        return KeyDerivationResult::CostRefused;
    SecretBytes key(kKeySize);
    if (!key.isValid())
        return KeyDerivationResult::OutOfMemory;
    ++derivations;
    const bool derived = crypto_pwhash(key.data(), key.size(), password.data(),
                                       static_cast<unsigned long long>(password.size()), salt.data(), cost.opsLimit,
                                       std::size_t(cost.memLimitKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13)
        == 0;
    sodium_stackzero(kStackUsedByDerivation);
    if (!derived)
        return KeyDerivationResult::OutOfMemory;
    master.salt = salt;
    master.cost = cost;
    master.key = std::move(key);
    return KeyDerivationResult::Ok;
}

bool streamKeysFromMaster(const MasterKey &master, unsigned char version, const FileNonce &nonce,
                          StreamKeys &keys)
{
    SecretBytes fileKey(kKeySize);
    SecretBytes headerKey(kKeySize);
    SecretBytes payloadKey(kKeySize);
    if (!master.key.isValid() || !fileKey.isValid() || !headerKey.isValid() || !payloadKey.isValid())
        return false;
    const unsigned char *from = master.key.data();
    if (version == 2) {
        crypto_generichash_blake2b_salt_personal(fileKey.data(), fileKey.size(), nonce.data(), nonce.size(),
                                                 master.key.data(), master.key.size(), nullptr, kFileKeyPersonal);
        from = fileKey.data();
    }
    crypto_kdf_derive_from_key(headerKey.data(), headerKey.size(), kHeaderKeyId, kKdfContext, from);
    crypto_kdf_derive_from_key(payloadKey.data(), payloadKey.size(), kPayloadKeyId, kKdfContext, from);
    sodium_stackzero(kStackUsedByDerivation);
    keys.version = version;
    keys.salt = master.salt;
    keys.fileNonce = version == 2 ? nonce : FileNonce{};
    keys.cost = master.cost;
    keys.headerKey = std::move(headerKey);
    keys.payloadKey = std::move(payloadKey);
    return true; // the file key is wiped here, with its SecretBytes
}

KeyDerivationResult deriveStreamKeys(QByteArrayView password, const Salt &salt,
                                     const KdfCost &cost, StreamKeys &keys)
{
    MasterKey master;
    const KeyDerivationResult derived = deriveMasterKey(password, salt, cost, master);
    if (derived != KeyDerivationResult::Ok)
        return derived;
    return streamKeysFromMaster(master, 1, {}, keys) ? KeyDerivationResult::Ok : KeyDerivationResult::OutOfMemory;
}

} // namespace vardelin::stream
