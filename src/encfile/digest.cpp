#include "encfile/digest.h"

#include <openssl/evp.h>

namespace vardelin::encfile {

struct Md5Text::Context {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5Text::Md5Text() : context_(std::make_unique<Context>()) {}

Md5Text::~Md5Text() = default;

void Md5Text::add(QByteArrayView data)
{
    if (context_->ok && !data.isEmpty())
        context_->ok = EVP_DigestUpdate(context_->ctx, data.data(), std::size_t(data.size())) == 1;
}

QByteArray Md5Text::text()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed digest yields an empty text, which never equals a stored one.
    if (!context_->ok || EVP_DigestFinal_ex(context_->ctx, digest, &size) != 1 || size != 16)
        return {};
    context_->ok = false;
    return QByteArray(reinterpret_cast<const char *>(digest), 16).toHex();
}

QByteArray md5Text(QByteArrayView data)
{
    Md5Text md5;
    md5.add(data);
    return md5.text();
}

} // namespace vardelin::encfile
