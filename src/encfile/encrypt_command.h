// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "stream/key_derivation.h"

namespace vardelin::encfile {

// Encrypts the file named by the host into a destination the host chooses,
// reports the outcome through the host and returns it.
CommandStatus runEncrypt(CommandHost &host, const stream::KdfCost &cost = stream::KdfCost::moderate());

} // namespace vardelin::encfile
