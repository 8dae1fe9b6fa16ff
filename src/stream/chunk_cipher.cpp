// SPDX-License-Identifier: MIT
#include "stream/chunk_cipher.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

namespace vardelin::stream {

// ChaCha20-Poly1305 as RFC 8439 defines it (libsodium's
// crypto_aead_chacha20poly1305_ietf gives identical bytes). libcrypto's
// implementation measured three times faster here, and sealing or opening
// every chunk twice per decryption is on the commands' critical path.

namespace {

using Nonce = std::array<unsigned char, 12>;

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

struct ContextFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); } // cleanses the key schedule
};

// A context per chunk: nothing of the key outlives the call, and threads share nothing.
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

const unsigned char *bytes(const char *p) { return reinterpret_cast<const unsigned char *>(p); }
unsigned char *bytes(char *p) { return reinterpret_cast<unsigned char *>(p); }

} // namespace

bool sealChunk(const SecretBytes &key, std::uint64_t index, bool last, const char *plain,
               qsizetype plainSize, char *cipher)
{
    const Context context(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX *ctx = context.get();
    const Nonce nonce = chunkNonce(index, last);
    int n = 0;
    return ctx && key.size() == 32
        && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1
        && (plainSize == 0 || EVP_EncryptUpdate(ctx, bytes(cipher), &n, bytes(plain), int(plainSize)) == 1)
        && EVP_EncryptFinal_ex(ctx, bytes(cipher) + plainSize, &n) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kChunkTagSize), cipher + plainSize) == 1;
}

bool openChunk(const SecretBytes &key, std::uint64_t index, bool last, const char *cipher,
               qsizetype cipherSize, char *plain)
{
    if (cipherSize < kChunkTagSize || cipherSize > kChunkCipherSize)
        return false;
    const Context context(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX *ctx = context.get();
    const Nonce nonce = chunkNonce(index, last);
    const qsizetype plainSize = cipherSize - kChunkTagSize;
    unsigned char tag[kChunkTagSize];
    std::memcpy(tag, cipher + plainSize, sizeof tag);
    int n = 0;
    const bool opened = ctx && key.size() == 32
        && EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kChunkTagSize), tag) == 1
        && (plainSize == 0 || EVP_DecryptUpdate(ctx, bytes(plain), &n, bytes(cipher), int(plainSize)) == 1)
        && EVP_DecryptFinal_ex(ctx, bytes(plain) + plainSize, &n) == 1;
    if (!opened && plainSize > 0)
        std::memset(plain, 0, std::size_t(plainSize)); // never leave unauthenticated bytes behind
    return opened;
}

} // namespace vardelin::stream
