#include "stream/chunk_cipher.h"

#include <sodium.h>

#include <array>

namespace vardelin::stream {

static_assert(kChunkTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

namespace {

using Nonce = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

Nonce chunkNonce(std::uint64_t index, bool last)
{
    Nonce nonce{};
    // Bytes 0..10 hold the counter big-endian; the top three are always zero here.
    for (int i = 10; i >= 3; --i) {
        nonce[std::size_t(i)] = static_cast<unsigned char>(index & 0xff);
        index >>= 8;
    }
    nonce[11] = last ? 1 : 0;
    return nonce;
}

} // namespace

void sealChunk(const SecretBytes &key, std::uint64_t index, bool last, const char *plain,
               qsizetype plainSize, char *cipher)
{
    const Nonce nonce = chunkNonce(index, last);
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(cipher), nullptr,
        reinterpret_cast<const unsigned char *>(plain), static_cast<unsigned long long>(plainSize),
        nullptr, 0, nullptr, nonce.data(), key.data());
}

bool openChunk(const SecretBytes &key, std::uint64_t index, bool last, const char *cipher,
               qsizetype cipherSize, char *plain)
{
    if (cipherSize < kChunkTagSize || cipherSize > kChunkCipherSize)
        return false;
    const Nonce nonce = chunkNonce(index, last);
    return crypto_aead_chacha20poly1305_ietf_decrypt(
               reinterpret_cast<unsigned char *>(plain), nullptr, nullptr,
               reinterpret_cast<const unsigned char *>(cipher),
               static_cast<unsigned long long>(cipherSize), nullptr, 0, nonce.data(), key.data())
        == 0;
}

} // namespace vardelin::stream
