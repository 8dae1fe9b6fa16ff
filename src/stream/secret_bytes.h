// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstddef>

namespace vardelin::stream {

// Bytes in guarded memory (sodium_malloc) that are wiped when released.
// Holds passwords and keys; move-only so a secret has exactly one owner.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    // The text's UTF-8 bytes; the temporary copy is wiped.
    static SecretBytes fromUtf8(const QString &text);
    static SecretBytes copyOf(QByteArrayView bytes);

    bool isValid() const { return data_ != nullptr; }
    unsigned char *data() { return data_; }
    const unsigned char *data() const { return data_; }
    std::size_t size() const { return size_; }
    // How many secrets are held right now, so tests can prove every path releases (and wipes) them.
    static int liveCount();

    char *chars() { return reinterpret_cast<char *>(data_); }
    const char *chars() const { return reinterpret_cast<const char *>(data_); }
    QByteArrayView view() const
    {
        return {reinterpret_cast<const char *>(data_), qsizetype(size_)};
    }

private:
    void release();
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// libsodium must be initialised once before use; safe to call from any thread.
bool ensureSodium();

// Overwrites bytes that held a secret, in a way the compiler cannot drop.
void wipe(void *data, std::size_t size);
void wipe(QByteArray &bytes);

} // namespace vardelin::stream
