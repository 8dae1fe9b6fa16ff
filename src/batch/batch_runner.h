// SPDX-License-Identifier: MIT
#pragma once

#include "encfile/command_host.h"
#include "encfile/command_status.h"
#include "encfile/messages.h"
#include "stream/key_derivation.h"

#include <QList>
#include <QString>

#include <memory>

namespace vardelin::batch {

// One file of a batch: its input and, unless verifying, its destination.
struct BatchItem {
    QString input;
    QString output;
};

// How one file ended, with the text its command reported.
struct ItemOutcome {
    qsizetype index = 0;
    encfile::CommandStatus status = encfile::CommandStatus::Cancelled;
    bool started = false; // false: the batch was cancelled before this file began
    QString message;      // the command's own message; empty when cancelled
};

// The progress over the whole batch: every file's bytes and every key
// derivation, in units that weigh one derivation like kKeyDerivationUnits bytes.
struct BatchProgress {
    qsizetype index = 0; // the earliest file still in progress
    qsizetype count = 0;
    QString name;        // its file name, without the folder
    encfile::ProgressPhase phase = encfile::ProgressPhase::DerivingKey;
    qint64 done = 0;
    qint64 total = 0;
};

// About what the work moves in the time one derivation takes at the default strength.
inline constexpr qint64 kKeyDerivationUnits = qint64(256) << 20;

// What the runner needs from the window, the command line or a test.
// Every call but itemHost() may come from any of the runner's threads; the
// runner never makes two calls at once.
class BatchHost {
public:
    virtual ~BatchHost() = default;
    // The host one file's command talks to: it names the file, hands out the
    // password and answers for the destination. The runner keeps the
    // messages and the progress to itself.
    virtual std::unique_ptr<encfile::CommandHost> itemHost(const BatchItem &item) = 0;
    // Why an item's host ended its command as cancelled while the batch went
    // on (a destination it refused); Cancelled when it did not.
    virtual encfile::CommandStatus refusalOf(encfile::CommandHost &itemHost)
    {
        Q_UNUSED(itemHost);
        return encfile::CommandStatus::Cancelled;
    }
    // Returning false cancels the whole batch.
    virtual bool progress(const BatchProgress &progress) = 0;
    // Each file's outcome, in the order of the files.
    virtual void itemEnded(const ItemOutcome &outcome) { Q_UNUSED(outcome); }
};

struct BatchOptions {
    encfile::CommandKind kind = encfile::CommandKind::Encrypt;
    stream::KdfCost cost = stream::KdfCost::moderate();
    // Files worked on at once. A run derives each key once and one at a
    // time (stream::RunMasters), so a second file at once would only add
    // its buffers.
    int parallel = 1;
};

// Runs the command on every file. One file's failure never stops the
// others; a cancel stops them all. Encrypting two or more files writes
// version 2, all under one key derivation; decrypting and verifying derive
// once per distinct salt and cost among the files' headers, read first. Files are committed in their order, so
// a cancel keeps a prefix of them whole and leaves nothing of the rest.
QList<ItemOutcome> runBatch(const QList<BatchItem> &items, BatchHost &host, const BatchOptions &options);

// The parallel setting from VARDELIN_BATCH_PARALLEL (for the benchmark), else the default.
int defaultParallel();

} // namespace vardelin::batch
