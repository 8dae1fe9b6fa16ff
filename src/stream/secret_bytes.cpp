// SPDX-License-Identifier: MIT
#include "stream/secret_bytes.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace vardelin::stream {

namespace {
std::atomic<int> live{0};
}

int SecretBytes::liveCount() { return live; }

bool ensureSodium()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void wipe(void *data, std::size_t size)
{
    if (data && size > 0)
        sodium_memzero(data, size);
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        wipe(bytes.data(), std::size_t(bytes.size())); // detaches first: only this copy is wiped
}

SecretBytes::SecretBytes(std::size_t size)
{
    if (!ensureSodium())
        return;
    // sodium_malloc(0) is not guaranteed to give a usable pointer.
    data_ = static_cast<unsigned char *>(sodium_malloc(size == 0 ? 1 : size));
    if (data_) {
        size_ = size;
        ++live;
    }
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBytes::release()
{
    if (data_) {
        sodium_free(data_); // wipes before freeing
        --live;
    }
    data_ = nullptr;
    size_ = 0;
}

SecretBytes SecretBytes::copyOf(QByteArrayView bytes)
{
    SecretBytes secret(std::size_t(bytes.size()));
    if (secret.isValid() && !bytes.isEmpty())
        std::memcpy(secret.data_, bytes.data(), std::size_t(bytes.size()));
    return secret;
}

SecretBytes SecretBytes::fromUtf8(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    SecretBytes secret = copyOf(utf8);
    wipe(utf8);
    return secret;
}

} // namespace vardelin::stream
