// SPDX-License-Identifier: MIT
#pragma once

#include "stream/key_derivation.h"
#include "stream/stream_header.h"

#include <list>
#include <mutex>

namespace vardelin::stream {

// The masters of one run of several files, for the run's one password: each
// derived once and held in guarded memory (locked, wiped when released)
// while files that need it remain; never on disk, never past the run.
// Derivations happen one at a time, so the run's peak memory is one of them.
class RunMasters {
public:
    RunMasters() = default;
    RunMasters(const RunMasters &) = delete;
    RunMasters &operator=(const RunMasters &) = delete;

    // Reading: a file of the run has this header. Called for every file
    // before the work, so a master can go right after the last file that
    // needs it (thousands of masters would exhaust the memory maps guarded
    // memory takes).
    void expect(const ParsedHeader &header);
    // The keys of a file with this header. A header nobody expected (the
    // file changed since) gets a derivation of its own, kept by no one.
    KeyDerivationResult keysFor(QByteArrayView password, const ParsedHeader &header, StreamKeys &keys);
    // A file with this header, as expected, is done: the last one takes its master.
    void done(const ParsedHeader &header);

    // Writing: the keys of a new file of version 2, under the run's one
    // salt (random, new for the run) and a nonce of its own.
    KeyDerivationResult keysForNewFile(QByteArrayView password, const KdfCost &cost, StreamKeys &keys);

private:
    struct Entry {
        MasterKey master; // key invalid until derived
        int filesLeft = 0;
    };
    Entry *findLocked(const Salt &salt, const KdfCost &cost);
    KeyDerivationResult derivedLocked(QByteArrayView password, Entry &entry);

    std::mutex mutex_;
    std::list<Entry> entries_; // few, and stable addresses
    Salt runSalt_ = randomSalt();
};

} // namespace vardelin::stream
