// SPDX-License-Identifier: MIT
#include "files/temporary_names.h"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vardelin::files {

namespace {

// One slot per command writing at once (several files run side by side).
// The handler reads a slot's folder last, so it never sees a half-written name.
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int kSlots = 4;
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<int> folder{-1};
    char name[256];
};
Slot slots[kSlots];
thread_local int ownSlot = -1;
std::atomic<int> committing{0};

} // namespace

void recordTemporary(int folder, const char *name)
{
    if (ownSlot < 0) {
        for (int i = 0; i < kSlots && ownSlot < 0; ++i) {
            bool expected = false;
            if (slots[i].taken.compare_exchange_strong(expected, true))
                ownSlot = i;
        }
        if (ownSlot < 0)
            return; // more writers than slots: this name is not removed on a second signal
    }
    Slot &slot = slots[ownSlot];
    slot.folder.store(-1);
    std::strncpy(slot.name, name, sizeof slot.name - 1);
    slot.name[sizeof slot.name - 1] = '\0';
    slot.folder.store(folder);
}

void forgetTemporary()
{
    if (ownSlot < 0)
        return;
    slots[ownSlot].folder.store(-1);
    slots[ownSlot].taken.store(false);
    ownSlot = -1;
}

void removeTemporaryNow() noexcept
{
    for (Slot &slot : slots) {
        const int folder = slot.folder.exchange(-1);
        if (folder >= 0)
            ::unlinkat(folder, slot.name, 0);
    }
}

CommitInProgress::CommitInProgress() { committing.fetch_add(1); }

CommitInProgress::~CommitInProgress() { committing.fetch_sub(1); }

bool commitInProgress() noexcept { return committing.load() != 0; }

} // namespace vardelin::files
