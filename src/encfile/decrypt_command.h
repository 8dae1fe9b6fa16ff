// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "stream/run_masters.h"

namespace vardelin::encfile {

// Checks the encrypted file named by the host (signature, password, contents)
// and writes the plain file where the host chooses: after every check has
// passed when the host asks afterwards (the window), in the same pass when
// it knows the destination beforehand (the command line), committing only
// once every check has passed. Reports and returns the outcome.
// run: the masters of a run of several files, shared by the files of one
// earlier run; without, the file's key has a derivation of its own.
CommandStatus runDecrypt(CommandHost &host, stream::RunMasters *run = nullptr);

// Runs every check of decrypting and writes nothing. Reports and returns the outcome.
CommandStatus runVerify(CommandHost &host, stream::RunMasters *run = nullptr);

} // namespace vardelin::encfile
