// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <memory>

namespace vardelin::files {

// Writes a file straight to the disk (O_DIRECT) on a thread of its own, so
// the disk is kept busy with large writes while the work goes on, and the
// page cache neither fills with the output nor holds plaintext. Direct writes
// must be aligned in memory, offset and length, so the byte stream is
// re-blocked here: the start of the file stays in memory until finish()
// (a stream may still patch its first chunk), and the unaligned tail is
// written through the page cache, which the final flush covers.
class DirectWriter {
public:
    // Nothing where the file system refuses direct writes (tmpfs) or memory is short.
    static std::unique_ptr<DirectWriter> start(int fd);
    ~DirectWriter();

    // Bytes at offset: anywhere within the start, else right after the last
    // bytes written. False once anything failed.
    bool write(qint64 offset, const char *data, qint64 size);
    // Writes what is held back and waits; the caller then flushes the file.
    bool finish();

    struct State;

private:
    explicit DirectWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace vardelin::files
