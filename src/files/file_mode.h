// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

namespace vardelin::files {

// The process's umask, read without changing it.
mode_t processUmask();

// The mode a new ordinary file gets: 0666 minus the process's umask.
mode_t defaultFileMode();

// Whether the file system under fd keeps the modes it is given. FAT, exFAT,
// NTFS and FUSE (most of which serve those) show every entry with one mode
// set when mounted; false also where it cannot be told.
bool keepsModes(int fd);

// An fchmod error that only says the file system keeps no modes (FAT and
// exFAT through FUSE), not that the change failed.
bool meansNoModes(int error);

} // namespace vardelin::files
