// SPDX-License-Identifier: MIT
#include "stream/secret_bytes.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vardelin::stream {

namespace {
std::atomic<int> live{0};

// Guarded memory costs a mapping, two protections, a lock and a fill to
// make and an unmapping to drop: far more than a small secret's bytes, and
// every file (every fuzzer input) makes several. Small regions are kept,
// wiped, for the next secret of their size class; few, so little stays locked.
constexpr std::size_t kSmallestKept = 64;
constexpr std::size_t kLargestKept = 128 * 1024;
constexpr std::size_t kKeptPerClass = 4;

// Never 0: sodium_malloc(0) is not guaranteed to give a usable pointer.
std::size_t sizeClass(std::size_t size) { return std::bit_ceil(std::max(size, kSmallestKept)); }

struct KeptRegions {
    std::mutex mutex;
    std::array<std::vector<unsigned char *>, std::countr_zero(kLargestKept) + 1> bySize; // by log2 of the class
};

// Never destroyed: a secret with static storage may be released after it.
KeptRegions &kept()
{
    static KeptRegions *regions = new KeptRegions;
    return *regions;
}

unsigned char *allocate(std::size_t size)
{
    if (size > kLargestKept)
        return static_cast<unsigned char *>(sodium_malloc(size));
    const std::size_t bytes = sizeClass(size);
    {
        KeptRegions &regions = kept();
        const std::lock_guard lock(regions.mutex);
        std::vector<unsigned char *> &same = regions.bySize[std::countr_zero(bytes)];
        if (!same.empty()) {
            unsigned char *region = same.back();
            same.pop_back();
            return region;
        }
    }
    return static_cast<unsigned char *>(sodium_malloc(bytes));
}

void deallocate(unsigned char *data, std::size_t size)
{
    if (size <= kLargestKept) {
        sodium_memzero(data, size);
        KeptRegions &regions = kept();
        const std::lock_guard lock(regions.mutex);
        std::vector<unsigned char *> &same = regions.bySize[std::countr_zero(sizeClass(size))];
        if (same.size() < kKeptPerClass) {
            same.push_back(data);
            return;
        }
    }
    sodium_free(data); // wipes before freeing
}
} // namespace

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
    data_ = allocate(size);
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
        deallocate(data_, size_);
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
