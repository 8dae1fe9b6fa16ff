// SPDX-License-Identifier: MIT
#include "encfile/payload_decryption.h"

#include "encfile/block_pipeline.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace vardelin::encfile {

namespace {

constexpr qsizetype kBlockSize = 1024 * 1024;
constexpr int kPipelineBlocks = 4;

using Consumer = std::function<bool(QByteArrayView block)>;
// Takes the blocks itself, in order, through next; returns false to give up.
using WorkerBody = std::function<bool(const archive::NextBlock &next)>;

// A second thread that takes each block of a pipeline; stopped and joined on
// every path. The body returns false to give up, which stops the pipeline.
// Without a thread of its own (one block: nothing to overlap) the body runs
// in finishAndJoin(), once every block is pushed.
class PipelineWorker {
public:
    PipelineWorker(BlockPipeline &pipeline, WorkerBody body, bool ownThread)
        : pipeline_(pipeline), body_(std::move(body))
    {
        if (ownThread)
            thread_ = std::thread([this] { run(); });
    }
    ~PipelineWorker()
    {
        pipeline_.stop();
        join();
    }
    // Lets the worker drain what was pushed, and waits for it; false if it gave up.
    bool finishAndJoin()
    {
        pipeline_.finish();
        if (thread_.joinable())
            join();
        else
            run();
        return !gaveUp_;
    }

private:
    void run()
    {
        char *held = nullptr;
        const archive::NextBlock next = [this, &held]() -> std::optional<QByteArrayView> {
            if (held)
                pipeline_.release(std::exchange(held, nullptr));
            const auto block = pipeline_.pop();
            if (!block)
                return std::nullopt;
            held = block->data;
            return QByteArrayView(block->data, block->size);
        };
        if (!body_(next)) {
            gaveUp_ = true;
            pipeline_.stop();
        }
        if (held)
            pipeline_.release(held);
        // A body that ends early still lets the reader finish.
        while (next()) {
        }
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    BlockPipeline &pipeline_;
    WorkerBody body_;
    std::atomic<bool> gaveUp_ = false;
    std::thread thread_;
};

// A stage on a thread of its own between the reading thread and a worker:
// it takes each block from in, in order, and hands it on to out, whose
// buffers they are. Stopped and joined on every path. Without a thread of
// its own, as the worker, it runs in finishAndJoin().
class RelayThread {
public:
    RelayThread(BlockPipeline &in, BlockPipeline &out, Consumer consume, bool ownThread)
        : in_(in), out_(out), consume_(std::move(consume))
    {
        if (ownThread)
            thread_ = std::thread([this] { run(); });
    }
    ~RelayThread()
    {
        in_.stop();
        join();
    }
    // Lets it hand on what was pushed, and waits for it; false if it gave up.
    bool finishAndJoin()
    {
        in_.finish();
        if (thread_.joinable())
            join();
        else
            run();
        return !gaveUp_;
    }

private:
    void run()
    {
        while (const auto block = in_.pop()) {
            if (!consume_(QByteArrayView(block->data, block->size))) {
                gaveUp_ = true;
                out_.release(block->data);
                out_.stop();
                return;
            }
            out_.push(block->data, block->size);
        }
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    BlockPipeline &in_;
    BlockPipeline &out_;
    Consumer consume_;
    std::atomic<bool> gaveUp_ = false;
    std::thread thread_;
};

WorkerBody eachBlock(Consumer consume)
{
    return [consume = std::move(consume)](const archive::NextBlock &next) {
        while (const auto block = next())
            if (!consume(*block))
                return false;
        return true;
    };
}

struct Pass {
    ProgressPhase phase;
    Consumer onOpened; // on this thread, as each block is opened; may be empty
    Consumer onRelay; // on a thread of its own, before the worker; may be empty
    WorkerBody onWorker; // on the worker thread
    CommandStatus workerFailed;
};

// One pass over the payload; items holds what the file says of it.
CommandStatus runPass(stream::StreamReader &reader, QByteArrayView passwordDigest, const ProgressFn &progress,
                      const Pass &pass, CheckedLeadingItems &items)
{
    const CommandStatus leading = readLeadingItems(reader, passwordDigest, items);
    if (leading != CommandStatus::Succeeded)
        return leading;
    const qint64 total = items.payloadSize;
    const auto report = [&](qint64 done) { return !progress || progress(pass.phase, done, total); };
    if (!report(0))
        return CommandStatus::Cancelled;

    const BlockPipeline::Size sized = BlockPipeline::sizeFor(total, kPipelineBlocks, kBlockSize);
    BlockPipeline pipeline(sized.blockCount, sized.blockSize);
    if (!pipeline.isValid())
        return CommandStatus::OutOfMemory;
    BlockPipeline relayed(0, sized.blockSize); // blocks on their way to the relay; the buffers are pipeline's
    // One block leaves nothing to overlap: no threads to start and end for
    // a small file (or for each of many).
    const bool threads = sized.blockCount > 1;
    PipelineWorker worker(pipeline, pass.onWorker, threads);
    std::optional<RelayThread> relay;
    if (pass.onRelay)
        relay.emplace(relayed, pipeline, pass.onRelay, threads);
    for (qint64 done = 0; done < total;) {
        char *buffer = pipeline.acquire();
        if (!buffer)
            return pass.workerFailed;
        const qsizetype size = qsizetype(std::min<qint64>(kBlockSize, total - done));
        if (!reader.read(buffer, size)) {
            pipeline.release(buffer);
            return statusForStreamError(reader.error());
        }
        if (pass.onOpened && !pass.onOpened(QByteArrayView(buffer, size))) {
            pipeline.release(buffer);
            return pass.workerFailed;
        }
        (relay ? relayed : pipeline).push(buffer, size);
        done += size;
        if (!report(done))
            return CommandStatus::Cancelled;
    }
    // Nothing may follow the payload, and the final chunk must have been seen.
    if (!reader.atEnd())
        return statusForStreamError(reader.error());
    if ((relay && !relay->finishAndJoin()) || !worker.finishAndJoin())
        return pass.workerFailed;
    // A cancel that comes after the last block still keeps nothing.
    return report(total) ? CommandStatus::Succeeded : CommandStatus::Cancelled;
}

bool digestMatches(Md5Text &md5, const QByteArray &contentDigest)
{
    char actual[Md5Text::kSize];
    const bool matches = md5.finishInto(actual) && contentDigest.size() == Md5Text::kSize
        && sodium_memcmp(actual, contentDigest.constData(), sizeof actual) == 0;
    // An unsalted digest of the plaintext confirms a guess at it.
    stream::wipe(actual, sizeof actual);
    return matches;
}

Consumer digesting(Md5Text &md5)
{
    return [&md5](QByteArrayView block) {
        md5.add(block);
        return true;
    };
}

} // namespace

CommandStatus checkPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                           const ProgressFn &progress, QByteArray &chunkTagsDigest)
{
    Md5Text md5;
    CheckedLeadingItems items;
    const CommandStatus status = runPass(reader, passwordDigest, progress,
                                         {ProgressPhase::Checking, {}, {}, eachBlock(digesting(md5)), CommandStatus::Tampered}, items);
    if (status != CommandStatus::Succeeded)
        return status;
    if (!digestMatches(md5, items.contentDigest))
        return CommandStatus::Tampered;
    chunkTagsDigest = reader.chunkTagsDigest();
    return CommandStatus::Succeeded;
}

CommandStatus decryptPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                             const ProgressFn &progress, files::Destination &out)
{
    Md5Text md5;
    CheckedLeadingItems items;
    bool writeFailed = false;
    // Writing shares this thread with opening; MD5, the slower, has the other core.
    const Consumer writing = [&out, &writeFailed](QByteArrayView block) {
        writeFailed = writeFailed || !out.write(block);
        return true;
    };
    const CommandStatus status = runPass(reader, passwordDigest, progress,
                                         {ProgressPhase::Writing, writing, {}, eachBlock(digesting(md5)), CommandStatus::Tampered},
                                         items);
    if (status != CommandStatus::Succeeded)
        return status;
    if (!digestMatches(md5, items.contentDigest))
        return CommandStatus::Tampered;
    return writeFailed ? CommandStatus::DecryptedFileNotCreated : CommandStatus::Succeeded;
}

CommandStatus writeCheckedPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                  const ProgressFn &progress, const QByteArray &chunkTagsDigest,
                                  files::Destination &out)
{
    CheckedLeadingItems items;
    const Consumer writing = [&out](QByteArrayView block) { return out.write(block); };
    const CommandStatus status = runPass(reader, passwordDigest, progress,
                                         {ProgressPhase::Writing, {}, {}, eachBlock(writing), CommandStatus::DecryptedFileNotCreated},
                                         items);
    if (status != CommandStatus::Succeeded)
        return status;
    // The chunks must be those that passed the digest check.
    return reader.chunkTagsDigest() == chunkTagsDigest ? CommandStatus::Succeeded : CommandStatus::Tampered;
}

namespace {

// One pass over a folder's payload; staging may be null (checking only).
CommandStatus folderPass(stream::StreamReader &reader, QByteArrayView passwordDigest, const ProgressFn &progress,
                         files::StagingFolder *staging, const QByteArray *checkedChunkTags,
                         archive::RestoreResult &restore)
{
    Md5Text md5;
    CheckedLeadingItems items;
    // The worker starts once the leading items, and so the payload's size, are read.
    const WorkerBody restoring = [&](const archive::NextBlock &next) {
        restore = archive::restoreFolder(next, items.payloadSize, staging);
        return true;
    };
    // MD5, the slowest stage, has a thread of its own between opening and
    // restoring. The writing pass after a check compares the chunks instead.
    const CommandStatus status = runPass(reader, passwordDigest, progress,
                                         {staging ? ProgressPhase::Writing : ProgressPhase::Checking, {},
                                          checkedChunkTags ? Consumer() : digesting(md5), restoring,
                                          CommandStatus::Tampered},
                                         items);
    if (status != CommandStatus::Succeeded)
        return status;
    if (checkedChunkTags ? reader.chunkTagsDigest() != *checkedChunkTags : !digestMatches(md5, items.contentDigest))
        return CommandStatus::Tampered;
    switch (restore.outcome) {
    case archive::RestoreResult::Outcome::Restored:
        return CommandStatus::Succeeded;
    case archive::RestoreResult::Outcome::Breach:
        return CommandStatus::FolderArchiveRefused;
    case archive::RestoreResult::Outcome::WriteFailed:
        break;
    }
    return CommandStatus::DecryptedFileNotCreated;
}

} // namespace

CommandStatus checkFolderPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                 const ProgressFn &progress, QByteArray &chunkTagsDigest,
                                 archive::RestoreResult &restore)
{
    const CommandStatus status = folderPass(reader, passwordDigest, progress, nullptr, nullptr, restore);
    if (status == CommandStatus::Succeeded)
        chunkTagsDigest = reader.chunkTagsDigest();
    return status;
}

CommandStatus restoreFolderPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                   const ProgressFn &progress, files::StagingFolder &staging,
                                   const QByteArray *checkedChunkTags, archive::RestoreResult &restore)
{
    return folderPass(reader, passwordDigest, progress, &staging, checkedChunkTags, restore);
}

} // namespace vardelin::encfile
