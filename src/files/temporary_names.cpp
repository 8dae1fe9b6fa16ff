// SPDX-License-Identifier: MIT
#include "files/temporary_names.h"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vardelin::files {

namespace {

// One slot: one command writes at a time. The handler reads the folder
// last, so it never sees a half-written name.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> recordedFolder{-1};
char recordedName[256];
std::atomic<int> committing{0};

} // namespace

void recordTemporary(int folder, const char *name)
{
    recordedFolder.store(-1);
    std::strncpy(recordedName, name, sizeof recordedName - 1);
    recordedName[sizeof recordedName - 1] = '\0';
    recordedFolder.store(folder);
}

void forgetTemporary() { recordedFolder.store(-1); }

void removeTemporaryNow() noexcept
{
    const int folder = recordedFolder.exchange(-1);
    if (folder >= 0)
        ::unlinkat(folder, recordedName, 0);
}

CommitInProgress::CommitInProgress() { committing.store(1); }

CommitInProgress::~CommitInProgress() { committing.store(0); }

bool commitInProgress() noexcept { return committing.load() != 0; }

} // namespace vardelin::files
