// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "encfile/plain_source.h"
#include "files/destination.h"
#include "stream/key_derivation.h"
#include "stream/run_masters.h"
#include "stream/secret_bytes.h"

#include <functional>

namespace vardelin::encfile {

// Reports progress; returning false cancels.
using ProgressFn = std::function<bool(ProgressPhase phase, qint64 done, qint64 total)>;

struct EncryptionJob {
    PlainSource &plain;       // at its start; read again by the sealing pass
    qint64 plainSize;         // the source must yield exactly this many bytes
    const stream::SecretBytes &password;
    const stream::SecretBytes &passwordDigest;
    stream::KdfCost cost;
    files::Destination &out;         // open
    ProgressFn progress;
    // Several files in one run: version 2 keys from the run's one master.
    // Without, a version 1 file with a derivation of its own.
    stream::RunMasters *run = nullptr;
};

// Writes the encrypted file: key derivation runs on one core while the MD5
// pass starts on the other (this thread reads, a thread of its own hashes:
// MD5 bounds the command). Once the key is ready, sealing
// starts from the first block, re-reading what the MD5 pass read ahead
// (still in the page cache) and checking it against a hash taken on the
// first read, until it catches up; from then on the two passes share each
// block. A plain file that changes between the reads fails the command.
CommandStatus encryptPayload(const EncryptionJob &job);

} // namespace vardelin::encfile
