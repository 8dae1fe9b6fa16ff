// SPDX-License-Identifier: MIT
#include "encfile/block_pipeline.h"

#include <algorithm>

namespace vardelin::encfile {

BlockPipeline::BlockPipeline(int blockCount, qsizetype blockSize) : blockSize_(blockSize)
{
    buffers_.reserve(std::size_t(blockCount));
    for (int i = 0; i < blockCount; ++i) {
        buffers_.emplace_back(std::size_t(blockSize));
        // A single buffer that fails to get guarded memory makes the whole pipeline invalid;
        // acquire() then returns nullptr.
        valid_ = valid_ && buffers_.back().isValid();
        free_.push_back(buffers_.back().chars());
    }
}

BlockPipeline::Size BlockPipeline::sizeFor(qint64 total, int maxBlockCount, qsizetype maxBlockSize)
{
    // This is a ceiling division clamped to 1..maxBlockCount, and the block size is clamped to
    // total. Example: 10 MiB with 4 MiB blocks gives 3 blocks; 100 bytes gives one 100-byte block;
    // an empty file still gets one 1-byte block.
    const qint64 blocks = (total + maxBlockSize - 1) / maxBlockSize;
    return {int(std::clamp<qint64>(blocks, 1, maxBlockCount)), qsizetype(std::clamp<qint64>(total, 1, maxBlockSize))};
}

char *BlockPipeline::acquire()
{
    std::unique_lock lock(mutex_);
    // The wait lasts until a buffer is free or stop() is called.
    changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
    if (stopped_ || !valid_)
        return nullptr;
    char *buffer = free_.front();
    free_.pop_front();
    return buffer;
}

void BlockPipeline::push(char *buffer, qsizetype size)
{
    {
        std::lock_guard lock(mutex_);
        full_.push_back({buffer, size});
    }
    // notify_all is needed because producers and consumers wait on the same condition variable.
    changed_.notify_all();
}

void BlockPipeline::finish()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<BlockPipeline::Block> BlockPipeline::pop()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || finished_ || !full_.empty(); });
    // After finish(), blocks still queued are handed out before pop() returns nothing; once
    // stopped, pop() returns nothing straight away, even with blocks left.
    if (stopped_ || full_.empty())
        return std::nullopt;
    const Block block = full_.front();
    full_.pop_front();
    return block;
}

void BlockPipeline::release(char *buffer)
{
    {
        std::lock_guard lock(mutex_);
        free_.push_back(buffer);
    }
    changed_.notify_all();
}

void BlockPipeline::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

} // namespace vardelin::encfile
