// SPDX-License-Identifier: MIT
#include "stream/run_masters.h"

namespace vardelin::stream {

// The key derivation byte is part of a master's identity too; this program
// reads one kind (parseHeader refuses the others), so salt and cost tell them apart.
RunMasters::Entry *RunMasters::findLocked(const Salt &salt, const KdfCost &cost)
{
    // Linear scan; the list holds few entries. The pointer stays valid across later emplace_back
    // because std::list never moves its nodes. The caller must hold mutex_.
    for (Entry &entry : entries_)
        if (entry.master.salt == salt && entry.master.cost == cost)
            return &entry;
    return nullptr;
}

KeyDerivationResult RunMasters::derivedLocked(QByteArrayView password, Entry &entry)
{
    // Derived at most once per entry: later calls reuse the key and ignore the password they pass.
    // A key that is still invalid after a failed derivation is retried on the next call.
    if (entry.master.key.isValid())
        return KeyDerivationResult::Ok;
    // Local copies, so deriveMasterKey is not handed entry.master's own fields while it also
    // writes into entry.master.
    const Salt salt = entry.master.salt;
    const KdfCost cost = entry.master.cost;
    return deriveMasterKey(password, salt, cost, entry.master);
}

void RunMasters::expect(const ParsedHeader &header)
{
    const std::lock_guard lock(mutex_);
    Entry *entry = findLocked(header.salt, header.cost);
    // Headers with the same salt and cost share one entry. For example, three files where two
    // share a salt give two entries, with filesLeft 2 and 1.
    if (!entry) {
        entry = &entries_.emplace_back();
        entry->master.salt = header.salt;
        entry->master.cost = header.cost;
    }
    ++entry->filesLeft;
}

KeyDerivationResult RunMasters::keysFor(QByteArrayView password, const ParsedHeader &header, StreamKeys &keys)
{
    const std::lock_guard lock(mutex_); // one derivation at a time
    Entry *entry = findLocked(header.salt, header.cost);
    // An unannounced header gets a master local to deriveKeysForHeader, so no entry is created for
    // it.
    if (!entry)
        return deriveKeysForHeader(password, header, keys);
    const KeyDerivationResult derived = derivedLocked(password, *entry);
    if (derived != KeyDerivationResult::Ok)
        return derived;
    return streamKeysFromMaster(entry->master, header.version, header.fileNonce, keys)
        ? KeyDerivationResult::Ok
        : KeyDerivationResult::OutOfMemory;
}

void RunMasters::done(const ParsedHeader &header)
{
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->master.salt == header.salt && it->master.cost == header.cost) {
            // At zero the entry goes. A done for a header with no entry is ignored.
            if (--it->filesLeft <= 0)
                entries_.erase(it); // wipes the master
            return;
        }
}

KeyDerivationResult RunMasters::keysForNewFile(QByteArrayView password, const KdfCost &cost, StreamKeys &keys)
{
    const std::lock_guard lock(mutex_);
    // Every new file at one cost shares the master under runSalt_. Its filesLeft stays 0, so only
    // done or the end of the run drops it.
    Entry *entry = findLocked(runSalt_, cost);
    if (!entry) {
        entry = &entries_.emplace_back();
        entry->master.salt = runSalt_;
        entry->master.cost = cost;
    }
    const KeyDerivationResult derived = derivedLocked(password, *entry);
    if (derived != KeyDerivationResult::Ok)
        return derived;
    // Each new file carries its own random nonce into its version 2 header.
    return streamKeysFromMaster(entry->master, kFormatVersion2, randomFileNonce(), keys)
        ? KeyDerivationResult::Ok
        : KeyDerivationResult::OutOfMemory;
}

} // namespace vardelin::stream
