// SPDX-License-Identifier: MIT
#include "batch/batch_runner.h"

#include "encfile/decrypt_command.h"
#include "encfile/encrypt_command.h"
#include "encfile/worker_thread.h"
#include "files/file_identity.h"
#include "files/file_kind.h"
#include "stream/run_masters.h"
#include "stream/stream_header.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vardelin::batch {

using encfile::CommandHost;
using encfile::CommandStatus;
using encfile::ProgressPhase;

namespace {

struct ItemState {
    qint64 weight = 0;    // the file's bytes as the progress counts them
    bool started = false;
    bool ended = false;
    bool keyDerived = false;
    std::optional<stream::ParsedHeader> header; // read before the run, when decrypting or verifying
    double fractionDone = 0;
    std::optional<QString> landsOn; // the earlier output of the run found at this file's name
    ItemOutcome outcome;
};

// A name's spellings under the widest folding (case and normalisation):
// only names that share one need their folder probed.
struct FoldedName {
    explicit FoldedName(const QString &name)
    {
        const QString composed = name.normalized(QString::NormalizationForm_C);
        folded = composed.toCaseFolded();
        upper = composed.toUpper();
    }
    bool mayMatch(const FoldedName &other) const { return folded == other.folded || upper == other.upper; }
    QString folded;
    QString upper;
};

// An output the run committed, as the file system holds it.
struct CommittedOutput {
    QString path;
    QString folder;
    QString name;
    FoldedName spellings;
    std::optional<files::FileIdentity> identity;
};

class Batch {
public:
    Batch(const QList<BatchItem> &items, BatchHost &host, const BatchOptions &options)
        : items_(items), host_(host), options_(options), states_(items.size())
    {
        for (qsizetype i = 0; i < items_.size(); ++i) {
            const QFileInfo input(items_[i].input);
            states_[i].weight = std::max<qint64>(input.size(), 0);
            states_[i].outcome.index = i;
            if (const QString canonical = input.canonicalFilePath(); !canonical.isEmpty())
                inputs_.insert(canonical);
        }
        if (options_.kind == encfile::CommandKind::Encrypt) {
            // One file gains nothing from version 2, which older readers cannot open.
            if (items_.size() >= 2)
                run_ = &masters_;
        } else if (items_.size() >= 2) {
            run_ = &masters_;
            expectHeaders();
        }
    }

    QList<ItemOutcome> run();
    bool itemProgress(qsizetype index, ProgressPhase phase, qint64 done, qint64 total);

private:
    void work();
    CommandStatus runItem(qsizetype index, QString &message);
    bool reportLocked(ProgressPhase phase);
    void endLocked(qsizetype index);
    bool writesOutput() const { return options_.kind != encfile::CommandKind::Verify; }
    bool sharesAnEarlierOutput(qsizetype index) const;
    void expectHeaders();
    bool replacesAnInput(qsizetype index) const;
    void recordCommitted(qsizetype index);
    std::optional<QString> earlierOutputAt(qsizetype index);

    const QList<BatchItem> &items_;
    BatchHost &host_;
    const BatchOptions options_;
    std::mutex mutex_;
    std::condition_variable itemEnded_;
    std::vector<ItemState> states_;
    QSet<QString> inputs_; // every input's canonical path
    std::vector<CommittedOutput> committed_;
    QHash<QString, files::NameFolding> folding_; // by folder, probed once where needed
    stream::RunMasters masters_;
    stream::RunMasters *run_ = nullptr;
    qsizetype next_ = 0;         // the next file to start
    qsizetype nextReported_ = 0; // the next outcome to hand to the host
    bool cancelled_ = false;
    ProgressPhase lastPhase_ = ProgressPhase::DerivingKey;
};

// Between one file's command and the host the front end made for it: the
// runner keeps the command's message and progress.
class ItemHost : public CommandHost {
public:
    ItemHost(Batch &batch, qsizetype index, CommandHost &inner) : batch_(batch), index_(index), inner_(inner) {}

    QString fileNameText() override { return inner_.fileNameText(); }
    stream::SecretBytes password() override { return inner_.password(); }
    std::optional<stream::SecretBytes> passwordAgain(const encfile::ConfirmationNotes &notes) override
    {
        return inner_.passwordAgain(notes);
    }
    std::optional<QString> askSaveFileName() override { return inner_.askSaveFileName(); }
    // The front end's record of what the user agreed to replace, never the default.
    files::Consent agreedToReplace(const QString &chosen) override { return inner_.agreedToReplace(chosen); }
    bool destinationKnownBeforehand() const override { return inner_.destinationKnownBeforehand(); }
    // Each file of a run is written under its own name in the one folder
    // chosen: a folder's NAME.tar.vdl gives NAME.tar there, never a folder
    // somewhere else.
    bool archiveAsFile() const override { return true; }
    bool mayReplaceAnyFile() const override { return inner_.mayReplaceAnyFile(); }
    void showMessage(const QString &text, encfile::MessageIcon, const QString &) override { message = text; }
    bool progress(ProgressPhase phase, qint64 done, qint64 total) override
    {
        return batch_.itemProgress(index_, phase, done, total);
    }

    QString message;

private:
    Batch &batch_;
    qsizetype index_;
    CommandHost &inner_;
};

// Every header first, so each master goes right after the last file that
// needs it. A file that cannot be read here fails on its own, later.
void Batch::expectHeaders()
{
    for (qsizetype i = 0; i < items_.size(); ++i) {
        QFile file;
        if (files::openRegularFileForReading(items_[i].input, file) != files::OpenResult::Opened)
            continue;
        const QByteArray bytes = file.read(stream::kLongestHeaderSize);
        stream::ParsedHeader header;
        if (stream::parseHeader(bytes, header) != stream::StreamError::None)
            continue;
        states_[i].header = header;
        masters_.expect(header);
    }
}

bool Batch::sharesAnEarlierOutput(qsizetype index) const
{
    if (!writesOutput())
        return false;
    for (qsizetype i = 0; i < index; ++i)
        if (items_[i].output == items_[index].output)
            return true;
    return false;
}

bool Batch::replacesAnInput(qsizetype index) const
{
    const QString canonical = QFileInfo(items_[index].output).canonicalFilePath();
    return writesOutput() && !canonical.isEmpty() && inputs_.contains(canonical);
}

void Batch::recordCommitted(qsizetype index)
{
    const QString &output = items_[index].output;
    const QFileInfo info(output);
    // What was written: through a link, the file it reaches.
    CommittedOutput committed{output, info.path(), info.fileName(), FoldedName(info.fileName()),
                              files::entryAt(output).reached};
    const std::lock_guard lock(mutex_);
    committed_.push_back(std::move(committed));
}

// Called once every earlier file has ended, before this one is committed:
// by then each earlier output is where it stays for the run.
std::optional<QString> Batch::earlierOutputAt(qsizetype index)
{
    const QString &output = items_[index].output;
    const files::EntryAt there = files::entryAt(output);
    if (!there.present || committed_.empty())
        return std::nullopt;
    for (const CommittedOutput &earlier : committed_)
        if (earlier.identity && (earlier.identity == there.itself || earlier.identity == there.reached))
            return earlier.path;
    // Inode numbers miss two spellings of one name where each gets its own
    // (exFAT through FUSE): then the folder's own folding of names tells.
    const QFileInfo info(output);
    const FoldedName spellings(info.fileName());
    constexpr files::NameFolding kAnyFolding{true, true};
    for (const CommittedOutput &earlier : committed_) {
        if (earlier.folder != info.path() || !earlier.spellings.mayMatch(spellings))
            continue;
        auto folding = folding_.constFind(earlier.folder);
        if (folding == folding_.cend())
            folding = folding_.insert(earlier.folder, files::nameFoldingIn(earlier.folder).value_or(kAnyFolding));
        if (files::sameNameUnder(*folding, earlier.name, info.fileName()))
            return earlier.path;
    }
    return std::nullopt;
}

bool Batch::itemProgress(qsizetype index, ProgressPhase phase, qint64 done, qint64 total)
{
    std::unique_lock lock(mutex_);
    if (cancelled_)
        return false;
    ItemState &state = states_[index];
    lastPhase_ = phase;
    // The key is ready once the command works with it; the MD5 pass runs beside the derivation.
    const bool keyed = phase == ProgressPhase::Encrypting || phase == ProgressPhase::Writing
        || phase == ProgressPhase::Checking;
    if (keyed) {
        state.keyDerived = true;
        if (total > 0)
            state.fractionDone = std::max(state.fractionDone, std::clamp(double(done) / double(total), 0.0, 1.0));
    }
    if (!reportLocked(phase))
        return false;
    // A file is committed only after every earlier one has ended, so a
    // cancel keeps the files before it and nothing after. The commit
    // follows the report of the last byte.
    const bool lastByte = (phase == ProgressPhase::Encrypting || phase == ProgressPhase::Writing) && done >= total;
    if (lastByte && writesOutput()) {
        itemEnded_.wait(lock, [&] {
            return cancelled_ || std::all_of(states_.begin(), states_.begin() + index, [](const ItemState &s) {
                return s.ended;
            });
        });
        // A later file never replaces an earlier one of the run, even with
        // --force, whatever names the file system takes for one.
        if (!cancelled_ && !state.landsOn)
            state.landsOn = earlierOutputAt(index);
        if (state.landsOn)
            return false;
    }
    return !cancelled_;
}

bool Batch::reportLocked(ProgressPhase phase)
{
    BatchProgress progress;
    progress.count = items_.size();
    progress.phase = phase;
    progress.index = -1;
    double done = 0;
    for (qsizetype i = 0; i < qsizetype(states_.size()); ++i) {
        const ItemState &state = states_[i];
        progress.total += kKeyDerivationUnits + state.weight;
        if (state.ended)
            done += double(kKeyDerivationUnits + state.weight);
        else
            done += (state.keyDerived ? double(kKeyDerivationUnits) : 0.0) + state.fractionDone * double(state.weight);
        if (progress.index < 0 && state.started && !state.ended)
            progress.index = i;
    }
    if (progress.index < 0)
        progress.index = std::min(next_, progress.count - 1);
    progress.name = QFileInfo(items_[progress.index].input).fileName();
    progress.done = std::min(qint64(done), progress.total);
    if (!host_.progress(progress)) {
        cancelled_ = true;
        itemEnded_.notify_all();
    }
    return !cancelled_;
}

CommandStatus Batch::runItem(qsizetype index, QString &message)
{
    std::unique_ptr<CommandHost> inner;
    {
        const std::lock_guard lock(mutex_);
        inner = host_.itemHost(items_[index]);
    }
    if (sharesAnEarlierOutput(index)) // an earlier file of this batch takes that name, even with --force
        return CommandStatus::DestinationAppeared;
    // Another file of this batch is at that name: replacing it, even with
    // --force, would lose a file the user gave to be read.
    if (replacesAnInput(index))
        return options_.kind == encfile::CommandKind::Encrypt ? CommandStatus::DestinationIsSource
                                                               : CommandStatus::DestinationAppeared;
    ItemHost itemHost(*this, index, *inner);
    CommandStatus status = CommandStatus::Cancelled;
    switch (options_.kind) {
    case encfile::CommandKind::Encrypt:
        status = encfile::runEncrypt(itemHost, options_.cost, run_);
        break;
    case encfile::CommandKind::Decrypt:
    case encfile::CommandKind::RestoreFolder: // a run restores no folder: see ItemHost
        status = encfile::runDecrypt(itemHost, run_);
        break;
    case encfile::CommandKind::Verify:
        status = encfile::runVerify(itemHost, run_);
        break;
    }
    message = itemHost.message;
    if (status == CommandStatus::Cancelled) {
        const std::lock_guard lock(mutex_);
        if (const std::optional<QString> &earlier = states_[index].landsOn) {
            status = CommandStatus::DestinationAppeared;
            message = encfile::earlierOutputText(*earlier);
        } else if (!cancelled_) {
            status = host_.refusalOf(*inner);
        }
    }
    if (status == CommandStatus::Succeeded && writesOutput())
        recordCommitted(index);
    return status;
}

void Batch::endLocked(qsizetype index)
{
    states_[index].ended = true;
    itemEnded_.notify_all();
    // Outcomes go out in the files' order, whichever ended first.
    while (nextReported_ < qsizetype(states_.size()) && states_[nextReported_].ended)
        host_.itemEnded(states_[nextReported_++].outcome);
}

void Batch::work()
{
    for (;;) {
        qsizetype index;
        {
            const std::lock_guard lock(mutex_);
            if (cancelled_ || next_ >= qsizetype(items_.size()))
                break;
            index = next_++;
            states_[index].started = true;
            states_[index].outcome.started = true;
        }
        QString message;
        const CommandStatus status = runItem(index, message);
        if (states_[index].header)
            masters_.done(*states_[index].header); // this file's master may go now
        const std::lock_guard lock(mutex_);
        ItemOutcome &outcome = states_[index].outcome;
        outcome.status = status;
        outcome.message = message.isEmpty() ? encfile::errorText(status) : message;
        endLocked(index);
        if (!cancelled_)
            reportLocked(lastPhase_);
    }
    encfile::releaseWorkerThreadState();
}

QList<ItemOutcome> Batch::run()
{
    const int threads = int(std::clamp<qsizetype>(options_.parallel, 1, std::max<qsizetype>(items_.size(), 1)));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([this] { work(); });
    for (std::thread &worker : workers)
        worker.join();

    QList<ItemOutcome> outcomes;
    const std::lock_guard lock(mutex_);
    for (qsizetype i = 0; i < qsizetype(states_.size()); ++i) {
        if (!states_[i].ended)
            endLocked(i); // never started: the batch was cancelled first
        outcomes << states_[i].outcome;
    }
    return outcomes;
}

} // namespace

QList<ItemOutcome> runBatch(const QList<BatchItem> &items, BatchHost &host, const BatchOptions &options)
{
    if (items.isEmpty())
        return {};
    return Batch(items, host, options).run();
}

int defaultParallel()
{
    bool ok = false;
    const int parallel = qEnvironmentVariableIntValue("VARDELIN_BATCH_PARALLEL", &ok);
    return ok && parallel >= 1 && parallel <= 4 ? parallel : 1;
}

} // namespace vardelin::batch
