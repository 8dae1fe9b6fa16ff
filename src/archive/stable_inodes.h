// SPDX-License-Identifier: MIT
#pragma once

namespace vardelin::archive {

// Whether the file system of the open fd keeps an entry's inode number
// from one look to the next. FAT, exFAT and most FUSE file systems make
// numbers up as they go: comparing them would call an unchanged folder
// changed.
bool hasStableInodes(int fd);

} // namespace vardelin::archive
