// SPDX-License-Identifier: MIT
#include "encfile/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace vardelin::encfile {

struct Md5Text::Context {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // ok starts false when EVP_MD_CTX_new returns null, and the && stops before init runs on that
    // null context.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(ctx); } // cleanses the state, and with it the last partial block
};

Md5Text::Md5Text() : context_(std::make_unique<Context>()) {}

Md5Text::~Md5Text() = default;

void Md5Text::add(QByteArrayView data)
{
    // A failed update leaves ok false for good, so finishInto later reports the failure and does
    // not return a digest of partial input.
    if (context_->ok && !data.isEmpty())
        context_->ok = EVP_DigestUpdate(context_->ctx, data.data(), std::size_t(data.size())) == 1;
}

bool Md5Text::finishInto(char *out)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // MD5 gives 16 bytes, which bin2hex turns into 32 characters, matching kSize.
    const bool ok = context_->ok && EVP_DigestFinal_ex(context_->ctx, digest, &size) == 1 && size == 16;
    // The context can be finished only once, so a later add or finishInto does nothing or fails.
    context_->ok = false;
    // The extra byte holds bin2hex's terminator. On failure hex stays all zero, so out gets kSize
    // NULs: the cleared case.
    char hex[kSize + 1] = {};
    if (ok)
        sodium_bin2hex(hex, sizeof hex, digest, 16); // lower case, constant time
    std::memcpy(out, hex, std::size_t(kSize));
    sodium_memzero(digest, sizeof digest);
    sodium_memzero(hex, sizeof hex);
    return ok;
}

QByteArray Md5Text::text()
{
    QByteArray text(kSize, '\0');
    if (!finishInto(text.data()))
        return {};
    return text;
}

QByteArray md5Text(QByteArrayView data)
{
    Md5Text md5;
    md5.add(data);
    return md5.text();
}

stream::SecretBytes passwordDigest(const stream::SecretBytes &password)
{
    // Allocated before the checks, so a failed guarded allocation is also caught below.
    stream::SecretBytes digest{std::size_t(Md5Text::kSize)};
    if (!password.isValid() || !digest.isValid())
        return stream::SecretBytes();
    Md5Text md5;
    md5.add(password.view());
    if (!md5.finishInto(digest.chars()))
        return stream::SecretBytes(); // libcrypto fails only when it cannot allocate
    return digest;
}

} // namespace vardelin::encfile
