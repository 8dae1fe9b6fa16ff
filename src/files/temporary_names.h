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

} // namespace vardelin::files
