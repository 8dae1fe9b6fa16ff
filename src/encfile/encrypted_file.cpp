#include "encfile/encrypted_file.h"

#include "encfile/block_pipeline.h"
#include "encfile/digest.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace vardelin::encfile {

namespace {

constexpr qint64 kIoBlockSize = 1024 * 1024;
constexpr int kPipelineBlocks = 4;

// A second thread that takes each block of a pipeline; stopped and joined on
// every path. consume returns false to give up, which stops the pipeline.
class PipelineWorker {
public:
    PipelineWorker(BlockPipeline &pipeline, std::function<bool(QByteArrayView)> consume)
        : pipeline_(pipeline), consume_(std::move(consume)), thread_([this] { run(); })
    {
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
        join();
        return !gaveUp_;
    }

private:
    void run()
    {
        while (const auto block = pipeline_.pop()) {
            if (!consume_(QByteArrayView(block->buffer->constData(), block->size))) {
                gaveUp_ = true;
                pipeline_.stop();
            }
            pipeline_.release(block->buffer);
        }
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    BlockPipeline &pipeline_;
    std::function<bool(QByteArrayView)> consume_;
    std::atomic<bool> gaveUp_ = false;
    std::thread thread_; // last: starts once the rest is ready
};

bool report(const ProgressFn &progress, qint64 done, qint64 total)
{
    return !progress || progress(done, total);
}

// Items 1 to 3 and the payload's length; the first failing check decides.
CommandStatus readLeadingItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                               QByteArray &contentDigest, qint64 &payloadSize)
{
    quint32 signature = 0;
    if (!reader.readInt32(signature))
        return statusForStreamError(reader.error());
    if (signature != kSignature)
        return CommandStatus::NotEncryptedFile;

    QByteArray storedPasswordDigest;
    if (!reader.readText(kDigestTextSize, storedPasswordDigest))
        return statusForStreamError(reader.error());
    if (storedPasswordDigest != passwordDigest)
        return CommandStatus::WrongPassword;

    quint64 size = 0;
    if (!reader.readText(kDigestTextSize, contentDigest) || !reader.readBytesLength(size))
        return statusForStreamError(reader.error());
    payloadSize = qint64(size); // bounded by the file's size
    return CommandStatus::Succeeded;
}

// Fills buffer with up to size payload bytes; fewer only if the stream fails.
qsizetype readPayload(stream::StreamReader &reader, char *buffer, qsizetype size)
{
    qsizetype filled = 0;
    while (filled < size) {
        const QByteArrayView part = reader.readSome(size - filled);
        if (part.isEmpty())
            break;
        std::copy(part.begin(), part.end(), buffer + filled);
        filled += part.size();
    }
    return filled;
}

// Moves the payload into the pipeline block by block, for a consumer on
// another thread. consumerStopped is the outcome when that consumer gives up.
CommandStatus pumpPayload(stream::StreamReader &reader, qint64 total, BlockPipeline &pipeline,
                          const ProgressFn &progress, CommandStatus consumerStopped)
{
    qint64 done = 0;
    while (done < total) {
        QByteArray *buffer = pipeline.acquire();
        if (!buffer)
            return consumerStopped;
        const qsizetype want = qsizetype(std::min(kIoBlockSize, total - done));
        if (readPayload(reader, buffer->data(), want) != want)
            return statusForStreamError(reader.error());
        pipeline.push(buffer, want);
        done += want;
        if (!report(progress, done, total))
            return CommandStatus::Cancelled;
    }
    return CommandStatus::Succeeded;
}

// Nothing may follow the payload, and the final chunk must have been seen.
CommandStatus checkEnd(stream::StreamReader &reader)
{
    return reader.atEnd() ? CommandStatus::Succeeded : statusForStreamError(reader.error());
}

// One pass over an encrypted file: the leading items are checked, then the
// chunks open on this thread while consume() takes the payload on another.
// consume returns false to give up, which ends the pass as consumerFailed.
CommandStatus decryptPass(stream::StreamReader &reader, QByteArrayView passwordDigest, const ProgressFn &progress,
                          QByteArray &contentDigest, const std::function<bool(QByteArrayView)> &consume,
                          CommandStatus consumerFailed)
{
    qint64 total = 0;
    CommandStatus status = readLeadingItems(reader, passwordDigest, contentDigest, total);
    if (status != CommandStatus::Succeeded)
        return status;
    if (!report(progress, 0, total))
        return CommandStatus::Cancelled;

    BlockPipeline pipeline(kPipelineBlocks, kIoBlockSize);
    PipelineWorker consumer(pipeline, consume);
    status = pumpPayload(reader, total, pipeline, progress, consumerFailed);
    if (status == CommandStatus::Succeeded)
        status = checkEnd(reader);
    if (status != CommandStatus::Succeeded)
        return status;
    return consumer.finishAndJoin() ? CommandStatus::Succeeded : consumerFailed;
}

} // namespace

CommandStatus statusForStreamError(stream::StreamError error)
{
    switch (error) {
    case stream::StreamError::NotOurs:
        return CommandStatus::NotEncryptedFile;
    case stream::StreamError::WrongPassword:
        return CommandStatus::WrongPassword;
    case stream::StreamError::None: // stopped without a stream error: the items are wrong
    case stream::StreamError::Damaged:
        return CommandStatus::Tampered;
    case stream::StreamError::ReadFailed:
    case stream::StreamError::OutOfMemory:
    case stream::StreamError::WriteFailed:
        break;
    }
    return CommandStatus::EncryptedFileNotOpened;
}

CommandStatus writeEncryptedItems(stream::StreamWriter &writer, QByteArrayView passwordDigest,
                                  QIODevice &plain, qint64 plainSize, const ProgressFn &progress)
{
    writer.writeInt32(kSignature);
    writer.writeText(passwordDigest);
    writer.writeText(QByteArray(kDigestTextSize, '0')); // patched below
    writer.writeBytesLength(quint64(plainSize));
    if (!report(progress, 0, plainSize))
        return CommandStatus::Cancelled;

    // MD5 runs on this thread while another seals and writes.
    BlockPipeline pipeline(kPipelineBlocks, kIoBlockSize);
    PipelineWorker sealer(pipeline, [&writer](QByteArrayView block) { return writer.writeRaw(block); });

    Md5Text md5;
    qint64 done = 0;
    while (done < plainSize) {
        QByteArray *buffer = pipeline.acquire();
        if (!buffer)
            return CommandStatus::EncryptedFileNotCreated; // the sealer stopped on a write error
        const qint64 n = plain.read(buffer->data(), std::min(kIoBlockSize, plainSize - done));
        if (n <= 0)
            return CommandStatus::PlainFileUnreadable; // read error, or the file shrank
        md5.add(QByteArrayView(buffer->constData(), n));
        pipeline.push(buffer, n);
        done += n;
        if (!report(progress, done, plainSize))
            return CommandStatus::Cancelled;
    }
    char extra;
    if (plain.read(&extra, 1) != 0)
        return CommandStatus::PlainFileUnreadable; // grew while read, or a read error
    if (!sealer.finishAndJoin())
        return CommandStatus::EncryptedFileNotCreated;

    if (!writer.patchFirstChunk(kContentDigestOffset, md5.text()) || !writer.finish())
        return CommandStatus::EncryptedFileNotCreated;
    return CommandStatus::Succeeded;
}

CommandStatus verifyEncryptedItems(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                   const ProgressFn &progress, QByteArray &chunkTagsDigest)
{
    Md5Text md5;
    QByteArray contentDigest;
    const CommandStatus status = decryptPass(reader, passwordDigest, progress, contentDigest,
                                             [&md5](QByteArrayView part) {
                                                 md5.add(part);
                                                 return true;
                                             },
                                             CommandStatus::Tampered);
    if (status != CommandStatus::Succeeded)
        return status;
    if (md5.text() != contentDigest)
        return CommandStatus::Tampered;
    chunkTagsDigest = reader.chunkTagsDigest();
    return CommandStatus::Succeeded;
}

CommandStatus writeVerifiedPayload(stream::StreamReader &reader, QByteArrayView passwordDigest,
                                   QIODevice &sink, const ProgressFn &progress,
                                   const QByteArray &chunkTagsDigest)
{
    QByteArray contentDigest;
    const CommandStatus status = decryptPass(reader, passwordDigest, progress, contentDigest,
                                             [&sink](QByteArrayView part) {
                                                 return sink.write(part.data(), part.size()) == part.size();
                                             },
                                             CommandStatus::DecryptedFileNotCreated);
    if (status != CommandStatus::Succeeded)
        return status;
    // The chunks must be those that passed the digest check.
    return reader.chunkTagsDigest() == chunkTagsDigest ? CommandStatus::Succeeded : CommandStatus::Tampered;
}

} // namespace vardelin::encfile
