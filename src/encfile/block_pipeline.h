// SPDX-License-Identifier: MIT
#pragma once

#include "stream/secret_bytes.h"

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vardelin::encfile {

// Hands filled blocks from one thread to another through a fixed set of
// buffers, so two cores can share the work while memory stays flat. The
// buffers are guarded memory: they hold plaintext.
class BlockPipeline {
public:
    // Buffers for total bytes in blocks of at most maxBlockSize: no more of
    // them, and none larger, than total needs. Guarded memory is mapped,
    // locked and filled afresh for each pass, so a small file costs little.
    struct Size {
        int blockCount;
        qsizetype blockSize;
    };
    static Size sizeFor(qint64 total, int maxBlockCount, qsizetype maxBlockSize);

    struct Block {
        char *data;
        qsizetype size;
    };

    BlockPipeline(int blockCount, qsizetype blockSize);
    bool isValid() const { return valid_; } // false when out of memory
    qsizetype blockSize() const { return blockSize_; }

    // Producer side. acquire() waits for a free buffer; nullptr once stopped.
    char *acquire();
    void push(char *buffer, qsizetype size);
    void finish(); // nothing more will be pushed

    // Consumer side. pop() waits; nothing once finished and drained, or stopped.
    std::optional<Block> pop();
    void release(char *buffer);

    // Either side gives up; both sides stop waiting.
    void stop();

private:
    qsizetype blockSize_;
    std::vector<stream::SecretBytes> buffers_;
    bool valid_ = true;
    std::deque<char *> free_;
    std::deque<Block> full_;
    bool finished_ = false;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace vardelin::encfile
