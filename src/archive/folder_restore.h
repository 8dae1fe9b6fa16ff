// SPDX-License-Identifier: MIT
#pragma once

#include "archive/profile_rules.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <string>

namespace vardelin::files {
class StagingFolder;
}

namespace vardelin::archive {

// The payload in order, one block at a time; nothing once it has ended.
// A block stays valid until the next call.
using NextBlock = std::function<std::optional<QByteArrayView>()>;

struct RestoreResult {
    enum class Outcome {
        Restored,    // every rule holds; the tree is in the staging folder, if one was given
        Breach,      // rule names the first rule broken, entry the entry (may be empty)
        WriteFailed, // every rule holds, but the tree could not be made
    };
    Outcome outcome = Outcome::Restored;
    ProfileRule rule = ProfileRule::Unreadable;
    std::string entry;
};

// Reads the tar archive that is the payload (payloadSize bytes) and checks
// every rule of the profile. With a staging folder, builds the tree there
// as it reads; without, only checks (verify). Always reads the payload to
// its end, so a caller's checks of the whole file run on.
RestoreResult restoreFolder(const NextBlock &next, qint64 payloadSize, files::StagingFolder *staging);

// True when head, the payload's start, opens a tar archive whose first
// entry is a folder: such a file is restored as a folder.
bool startsWithFolder(QByteArrayView head);

} // namespace vardelin::archive
