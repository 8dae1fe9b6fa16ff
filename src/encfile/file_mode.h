// SPDX-License-Identifier: MIT
#pragma once

class QFileDevice;

namespace vardelin::encfile {

// Makes an open, still unnamed file readable and writable by its owner only,
// before a byte of it is written: a decrypted file is the secret.
bool restrictToOwner(QFileDevice &file);

} // namespace vardelin::encfile
