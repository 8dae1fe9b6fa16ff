// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

namespace vardelin::files {

// The mode a new ordinary file gets: 0666 minus the process's umask.
mode_t defaultFileMode();

// An fchmod error that only says the file system keeps no modes (FAT and
// exFAT through FUSE), not that the change failed.
bool meansNoModes(int error);

} // namespace vardelin::files
