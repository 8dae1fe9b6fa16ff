// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::files {

// Named temporary files exist only where the file system has no unnamed
// ones. Their name is recorded before they are created, so that a program
// ended at once by a signal can still remove them.
void recordTemporary(int folder, const char *name);
void forgetTemporary();

// Safe in a signal handler: removes the recorded temporary file, if any.
void removeTemporaryNow() noexcept;

// From the last check for a cancel until the commit ends: the work is being
// given its name, and a signal must neither stop nor end the program, so
// that the status reported is the real one.
class CommitInProgress {
public:
    CommitInProgress();
    ~CommitInProgress();
    CommitInProgress(const CommitInProgress &) = delete;
    CommitInProgress &operator=(const CommitInProgress &) = delete;
};
// Safe in a signal handler.
bool commitInProgress() noexcept;

} // namespace vardelin::files
