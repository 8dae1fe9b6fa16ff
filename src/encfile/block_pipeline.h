#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vardelin::encfile {

// Hands filled blocks from one thread to another through a fixed set of
// buffers, so two cores can share the work while memory stays flat.
class BlockPipeline {
public:
    struct Block {
        QByteArray *buffer;
        qsizetype size;
    };

    BlockPipeline(int blockCount, qsizetype blockSize);

    // Producer side. acquire() waits for a free buffer; nullptr once stopped.
    QByteArray *acquire();
    void push(QByteArray *buffer, qsizetype size);
    void finish(); // nothing more will be pushed

    // Consumer side. pop() waits; nothing once finished and drained, or stopped.
    std::optional<Block> pop();
    void release(QByteArray *buffer);

    // Either side gives up; both sides stop waiting.
    void stop();

private:
    std::vector<QByteArray> buffers_;
    std::deque<QByteArray *> free_;
    std::deque<Block> full_;
    bool finished_ = false;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace vardelin::encfile
