// SPDX-License-Identifier: MIT
#include "encfile/payload_encryption.h"

#include "encfile/block_pipeline.h"
#include "encfile/digest.h"
#include "encfile/file_items.h"
#include "encfile/stream_status.h"
#include "stream/stream_writer.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vardelin::encfile {

namespace {

constexpr qsizetype kBlockSize = 1024 * 1024;
constexpr int kPipelineBlocks = 4;
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

// A block's fingerprint on its first read, checked on its second: a
// Poly1305 tag under a fresh random key, so no change to the file can be
// made to pass unseen. Poly1305 runs at many GB/s where SHA-256 or BLAKE2b
// would slow the MD5 pass that shares a core with it.
struct BlockTag {
    std::array<unsigned char, 32> key;
    std::array<unsigned char, 16> tag;
};

bool tagBlock(const unsigned char (&key)[32], const char *data, qsizetype size, std::array<unsigned char, 16> &tag)
{
    EVP_MAC *poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX *ctx = poly1305 ? EVP_MAC_CTX_new(poly1305) : nullptr;
    std::size_t length = 0;
    const bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, nullptr) == 1
        && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data), std::size_t(size)) == 1
        && EVP_MAC_final(ctx, tag.data(), &length, tag.size()) == 1 && length == tag.size();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(poly1305);
    return ok;
}

bool tagNewBlock(const char *data, qsizetype size, BlockTag &block)
{
    unsigned char key[32];
    randombytes_buf(key, sizeof key);
    std::copy(std::begin(key), std::end(key), block.key.begin());
    const bool tagged = tagBlock(key, data, size, block.tag);
    stream::wipe(key, sizeof key);
    return tagged;
}

bool blockUnchanged(const BlockTag &first, const char *data, qsizetype size)
{
    unsigned char key[32];
    std::copy(first.key.begin(), first.key.end(), std::begin(key));
    std::array<unsigned char, 16> tag;
    const bool same = tagBlock(key, data, size, tag) && sodium_memcmp(tag.data(), first.tag.data(), tag.size()) == 0;
    stream::wipe(key, sizeof key);
    stream::wipe(tag.data(), tag.size());
    return same;
}

// Blocks the MD5 pass may read ahead of sealing: 1 GiB of plain file, far
// more than it reads while the key is derived. When full, it waits.
constexpr qint64 kReadAheadBlocks = 1024;

// What the two passes share.
struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    bool keyReady = false;
    bool sealerDone = false;
    bool stopped = false;
    // Tags of the blocks the MD5 pass read before sealing caught up, block i
    // in slot i % kReadAheadBlocks. They fingerprint the plaintext: guarded,
    // fixed in size, wiped when released.
    stream::SecretBytes readAheadTags{std::size_t(kReadAheadBlocks) * sizeof(BlockTag)};
    qint64 readAhead = 0;   // blocks read ahead so far
    qint64 sealerNext = 0;  // the next read-ahead block the sealer wants
    bool handedOff = false; // blocks from readAhead on come through the pipeline
    CommandStatus sealerStatus = CommandStatus::Succeeded;
    std::atomic<qint64> sealed = 0;

    BlockTag *tagSlot(qint64 index)
    {
        return reinterpret_cast<BlockTag *>(readAheadTags.data()) + index % kReadAheadBlocks;
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }
};

qsizetype blockSizeAt(qint64 index, qint64 total)
{
    return qsizetype(std::min<qint64>(kBlockSize, total - index * kBlockSize));
}

class Sealer {
public:
    Sealer(const EncryptionJob &job, Handoff &handoff, BlockPipeline &pipeline)
        : job_(job), handoff_(handoff), pipeline_(pipeline)
    {
    }

    // Runs on its own thread; ends with handoff.sealerDone.
    void run()
    {
        const CommandStatus status = seal();
        {
            std::lock_guard lock(handoff_.mutex);
            handoff_.sealerStatus = status;
            handoff_.sealerDone = true;
            handoff_.keyReady = true;
        }
        handoff_.changed.notify_all();
        if (status != CommandStatus::Succeeded)
            pipeline_.stop();
    }

    stream::StreamWriter *writer() { return writer_.get(); }

private:
    CommandStatus seal()
    {
        const CommandStatus derived = statusForKeyDerivation(
            job_.run ? job_.run->keysForNewFile(job_.password.view(), job_.cost, keys_)
                     : stream::deriveStreamKeys(job_.password.view(), stream::randomSalt(), job_.cost, keys_),
            CommandStatus::EncryptedFileNotCreated);
        if (derived != CommandStatus::Succeeded)
            return derived;
        {
            std::lock_guard lock(handoff_.mutex);
            handoff_.keyReady = true;
        }
        handoff_.changed.notify_all();

        writer_ = std::make_unique<stream::StreamWriter>(job_.out.device(), keys_);
        const stream::SecretBytes items = leadingItems(job_.passwordDigest.view(), quint64(job_.plainSize));
        if (!items.isValid())
            return CommandStatus::OutOfMemory;
        if (!writer_->begin() || !writer_->write(items.view()))
            return writerStatus();

        const CommandStatus reread = sealReadAhead();
        if (reread != CommandStatus::Succeeded)
            return reread;
        while (const auto block = pipeline_.pop()) {
            const bool written = writer_->write(QByteArrayView(block->data, block->size));
            pipeline_.release(block->data);
            if (!written)
                return writerStatus();
            handoff_.sealed += block->size;
        }
        std::lock_guard lock(handoff_.mutex);
        return handoff_.stopped ? CommandStatus::Cancelled : CommandStatus::Succeeded;
    }

    CommandStatus writerStatus() const
    {
        return writer_->error() == stream::StreamError::OutOfMemory ? CommandStatus::OutOfMemory
                                                                    : CommandStatus::EncryptedFileNotCreated;
    }

    // Reads again, from a handle of its own, the blocks the MD5 pass read
    // while the key was being derived, until the two passes meet. The reading
    // has a thread of its own while this one checks and seals: walking a
    // folder again costs as much as sealing it.
    CommandStatus sealReadAhead()
    {
        const BlockPipeline::Size sized = BlockPipeline::sizeFor(job_.plainSize, kPipelineBlocks, kBlockSize);
        BlockPipeline reread(sized.blockCount, sized.blockSize);
        if (!reread.isValid())
            return CommandStatus::OutOfMemory;
        bool quit = false; // under handoff_.mutex: this side gave up
        CommandStatus readStatus = CommandStatus::Succeeded;
        std::thread reader([&] {
            readStatus = readAgain(reread, quit);
            reread.finish();
        });
        const CommandStatus sealed = sealBlocksReadAgain(reread);
        {
            std::lock_guard lock(handoff_.mutex);
            quit = true;
        }
        handoff_.changed.notify_all();
        reread.stop();
        reader.join();
        if (sealed != CommandStatus::Succeeded)
            return sealed;
        return readStatus;
    }

    // On the reading thread: each block the MD5 pass read ahead, never one more.
    CommandStatus readAgain(BlockPipeline &reread, const bool &quit)
    {
        std::unique_ptr<PlainSource> again;
        for (qint64 index = 0;; ++index) {
            {
                std::unique_lock lock(handoff_.mutex);
                handoff_.changed.wait(lock, [&] {
                    return quit || handoff_.stopped || handoff_.handedOff || index < handoff_.readAhead;
                });
                if (quit || handoff_.stopped || index >= handoff_.readAhead)
                    return CommandStatus::Succeeded; // handed off: the rest comes through the pipeline
            }
            char *buffer = reread.acquire();
            if (!buffer)
                return CommandStatus::Succeeded; // the sealing side stopped, and knows why
            if (!again)
                again = job_.plain.again();
            const qsizetype size = blockSizeAt(index, job_.plainSize);
            if (!again->readExactly(buffer, size)) {
                reread.release(buffer);
                return again->failure();
            }
            reread.push(buffer, size);
        }
    }

    // Checks each block read again against its fingerprint, and seals it.
    CommandStatus sealBlocksReadAgain(BlockPipeline &reread)
    {
        for (qint64 index = 0;; ++index) {
            {
                std::lock_guard lock(handoff_.mutex);
                handoff_.sealerNext = index;
            }
            handoff_.changed.notify_all();
            const auto block = reread.pop();
            if (!block)
                return CommandStatus::Succeeded;
            BlockTag expected;
            {
                std::lock_guard lock(handoff_.mutex);
                expected = *handoff_.tagSlot(index);
            }
            // Changed since the MD5 pass read it: the digest would not match what is sealed.
            const bool unchanged = blockUnchanged(expected, block->data, block->size);
            stream::wipe(&expected, sizeof expected);
            const bool written = unchanged && writer_->write(QByteArrayView(block->data, block->size));
            reread.release(block->data);
            if (!unchanged)
                return job_.plain.changed();
            if (!written)
                return writerStatus();
            handoff_.sealed += block->size;
        }
    }

    const EncryptionJob &job_;
    Handoff &handoff_;
    BlockPipeline &pipeline_;
    stream::StreamKeys keys_;
    std::unique_ptr<stream::StreamWriter> writer_;
};

// Joins the sealer on every path.
class SealerThread {
public:
    SealerThread(Sealer &sealer, Handoff &handoff, BlockPipeline &pipeline)
        : handoff_(handoff), pipeline_(pipeline), thread_([&sealer] { sealer.run(); })
    {
    }
    ~SealerThread()
    {
        handoff_.stop();
        pipeline_.stop();
        thread_.join();
    }

private:
    Handoff &handoff_;
    BlockPipeline &pipeline_;
    std::thread thread_;
};

// MD5 is one thread's work and bounds encrypting, so it runs on a thread
// that does nothing else: the blocks come to it read, in file order. Until
// sealing has caught up, it fingerprints each block for the sealer's second
// read and frees it; from then on it hands each block on to be sealed.
class Digester {
public:
    Digester(Handoff &handoff, BlockPipeline &pipeline, BlockPipeline &blocks, Md5Text &md5)
        : handoff_(handoff), pipeline_(pipeline), blocks_(blocks), md5_(md5)
    {
    }

    void run()
    {
        const CommandStatus status = digest();
        {
            std::lock_guard lock(handoff_.mutex);
            status_ = status;
        }
        if (status != CommandStatus::Succeeded)
            pipeline_.stop(); // the reader waits on a buffer no longer
    }

    CommandStatus status()
    {
        std::lock_guard lock(handoff_.mutex);
        return status_;
    }

    // Why the pipeline stopped: the digest's own failure, else the sealer's.
    CommandStatus failure()
    {
        std::lock_guard lock(handoff_.mutex);
        if (status_ != CommandStatus::Succeeded)
            return status_;
        if (handoff_.sealerDone && handoff_.sealerStatus != CommandStatus::Succeeded)
            return handoff_.sealerStatus;
        return CommandStatus::EncryptedFileNotCreated;
    }

private:
    CommandStatus digest()
    {
        bool handedOff = false;
        for (qint64 index = 0;; ++index) {
            const auto block = blocks_.pop();
            if (!block)
                return CommandStatus::Succeeded; // all of them, or stopped (the reader knows why)
            md5_.add(QByteArrayView(block->data, block->size));
            if (!handedOff)
                handedOff = handOffIfCaughtUp();
            if (handedOff) {
                pipeline_.push(block->data, block->size);
                continue;
            }
            std::unique_lock lock(handoff_.mutex);
            // Full: wait for sealing to take the oldest.
            handoff_.changed.wait(lock, [&] {
                return handoff_.stopped || handoff_.sealerDone || handoff_.readAhead - handoff_.sealerNext < kReadAheadBlocks;
            });
            if (handoff_.stopped || handoff_.sealerDone) {
                const bool cancelled = handoff_.stopped;
                lock.unlock();
                pipeline_.release(block->data);
                return cancelled ? CommandStatus::Cancelled : CommandStatus::EncryptedFileNotCreated;
            }
            const bool tagged = tagNewBlock(block->data, block->size, *handoff_.tagSlot(index));
            if (tagged)
                ++handoff_.readAhead;
            lock.unlock();
            handoff_.changed.notify_all();
            pipeline_.release(block->data); // the sealer reads the block again
            if (!tagged)
                return CommandStatus::OutOfMemory;
        }
    }

    // Once sealing has caught up with the blocks read ahead, the rest go to it.
    bool handOffIfCaughtUp()
    {
        {
            std::lock_guard lock(handoff_.mutex);
            if (!handoff_.keyReady || handoff_.sealerDone || handoff_.sealerNext < handoff_.readAhead)
                return false;
            handoff_.handedOff = true;
        }
        handoff_.changed.notify_all();
        return true;
    }

    Handoff &handoff_;
    BlockPipeline &pipeline_;
    BlockPipeline &blocks_;
    Md5Text &md5_;
    CommandStatus status_ = CommandStatus::Succeeded;
};

// Joins the digest on every path.
class DigesterThread {
public:
    DigesterThread(Digester &digester, BlockPipeline &blocks)
        : digester_(digester), blocks_(blocks), thread_([&digester] { digester.run(); })
    {
    }
    ~DigesterThread() { stop(); }

    // Every block read has been pushed: waits for the digest to take them all.
    CommandStatus finish()
    {
        blocks_.finish();
        join();
        return digester_.status();
    }

    void stop()
    {
        blocks_.stop();
        join();
    }

private:
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    Digester &digester_;
    BlockPipeline &blocks_;
    std::thread thread_;
};

} // namespace

CommandStatus encryptPayload(const EncryptionJob &job)
{
    const auto report = [&job](ProgressPhase phase, qint64 done) {
        return !job.progress || job.progress(phase, done, phase == ProgressPhase::DerivingKey ? 0 : job.plainSize);
    };
    if (!report(ProgressPhase::DerivingKey, 0))
        return CommandStatus::Cancelled;

    Handoff handoff;
    const BlockPipeline::Size sized = BlockPipeline::sizeFor(job.plainSize, kPipelineBlocks, kBlockSize);
    BlockPipeline pipeline(sized.blockCount, sized.blockSize);
    BlockPipeline toDigest(0, sized.blockSize); // read blocks in file order; the buffers are pipeline's
    if (!pipeline.isValid() || !handoff.readAheadTags.isValid())
        return CommandStatus::OutOfMemory;
    Sealer sealer(job, handoff, pipeline);
    CommandStatus status = CommandStatus::Succeeded;
    Md5Text md5;
    {
        SealerThread sealing(sealer, handoff, pipeline);
        Digester digester(handoff, pipeline, toDigest, md5);
        DigesterThread digesting(digester, toDigest);
        const qint64 blocks = (job.plainSize + kBlockSize - 1) / kBlockSize;
        for (qint64 index = 0; index < blocks && status == CommandStatus::Succeeded; ++index) {
            const qsizetype size = blockSizeAt(index, job.plainSize);
            char *buffer = pipeline.acquire();
            if (!buffer) {
                status = digester.failure(); // the sealer or the digest stopped; their status says why
                break;
            }
            if (!job.plain.readExactly(buffer, size)) {
                status = job.plain.failure(); // a read error, or the source shrank
                pipeline.release(buffer);
                break;
            }
            toDigest.push(buffer, size);
            const qint64 sealed = handoff.sealed;
            if (!report(sealed > 0 ? ProgressPhase::Encrypting : ProgressPhase::Digesting,
                        sealed > 0 ? sealed : index * kBlockSize + size))
                status = CommandStatus::Cancelled;
        }
        if (status == CommandStatus::Succeeded && !job.plain.atEnd())
            status = job.plain.failure(); // grew while read, or a read error
        if (status == CommandStatus::Succeeded)
            status = digesting.finish();
        else
            digesting.stop();
        {
            std::lock_guard lock(handoff.mutex);
            handoff.handedOff = true; // nothing more is read ahead
        }
        handoff.changed.notify_all();
        pipeline.finish();

        // Key derivation cannot be interrupted: a cancel ends the work once it returns.
        std::unique_lock lock(handoff.mutex);
        while (status == CommandStatus::Succeeded && !handoff.sealerDone) {
            handoff.changed.wait_for(lock, kProgressInterval);
            const bool keyReady = handoff.keyReady;
            lock.unlock();
            if (!report(keyReady ? ProgressPhase::Encrypting : ProgressPhase::DerivingKey, handoff.sealed))
                status = CommandStatus::Cancelled;
            lock.lock();
        }
        // The sealer's own failure says more than the stop it caused here.
        if (handoff.sealerDone && handoff.sealerStatus != CommandStatus::Succeeded
            && handoff.sealerStatus != CommandStatus::Cancelled && status != CommandStatus::Cancelled)
            status = handoff.sealerStatus;
    } // the digest and the sealer are joined here
    if (status != CommandStatus::Succeeded)
        return status;

    char digest[Md5Text::kSize];
    stream::StreamWriter &writer = *sealer.writer();
    const bool finished = md5.finishInto(digest)
        && writer.patchFirstChunk(kContentDigestTextOffset, QByteArrayView(digest, sizeof digest)) && writer.finish();
    stream::wipe(digest, sizeof digest); // an unsalted digest of the plaintext confirms a guess at it
    if (!finished)
        return CommandStatus::EncryptedFileNotCreated;
    // A cancel that comes after the last block still keeps nothing.
    return report(ProgressPhase::Encrypting, job.plainSize) ? CommandStatus::Succeeded : CommandStatus::Cancelled;
}

} // namespace vardelin::encfile
