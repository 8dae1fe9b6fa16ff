// SPDX-License-Identifier: MIT
#include "files/direct_writer.h"

#include "files/system_calls.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace vardelin::files {

namespace {

constexpr qint64 kAlignment = 4096;      // every block size in use divides it
// Offsets below this are kept in memory and may be written again at any time; they reach the disk
// only in finish(), so a stream can patch its header after later bytes have gone out.
constexpr qint64 kHeadSize = 128 * 1024; // holds a stream's header and first chunk
// This is 4 MiB, or 1024 × 4096. Because the head is 32 × 4096, every full buffer handed to the
// thread starts and ends on an aligned offset.
constexpr qint64 kBufferSize = 4 << 20;  // two of these: one filled while the other is written
constexpr int kBufferCount = 2;

// Guarded memory: for a decrypted file these hold plaintext. Page-sized
// allocations from sodium_malloc are page-aligned, as direct writes need.
struct Buffer {
    // sodium_malloc can return null when memory is short; valid() catches this before start()
    // hands out a writer.
    explicit Buffer(qint64 size) : data(static_cast<char *>(sodium_malloc(std::size_t(size)))), size(size) {}
    ~Buffer() { sodium_free(data); } // wipes
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *data;
    qint64 size;
};

} // namespace

// Shared by the caller's thread and the writer thread. Fields above the mutex are touched only by
// the caller; those below it only under the lock.
struct DirectWriter::State {
    struct Job {
        char *data;
        qint64 offset;
        qint64 size;
    };

    int fd;
    Buffer head{kHeadSize};
    qint64 headEnd = 0;
    std::vector<std::unique_ptr<Buffer>> buffers;
    char *filling = nullptr;
    qint64 filled = 0;
    // This is one past the last byte accepted after the head, so the buffer being filled begins at
    // next - filled.
    qint64 next = kHeadSize; // where the next bytes after the start belong

    std::mutex mutex;
    std::condition_variable changed;
    // Each buffer is always in exactly one place: free, queued in jobs, held as filling, or being
    // written by the thread.
    std::deque<char *> free;
    std::deque<Job> jobs;
    // Set while a popped job is in progress outside the lock, so idle() also waits for a write
    // that is no longer in jobs.
    bool writing = false;
    bool stopping = false;
    // Once set, this stays set. Every later write(), takeBuffer() and finish() reports failure.
    bool failed = false;
    std::thread thread;

    explicit State(int fd) : fd(fd)
    {
        for (int i = 0; i < kBufferCount; ++i) {
            buffers.push_back(std::make_unique<Buffer>(kBufferSize));
            free.push_back(buffers.back()->data);
        }
    }

    bool valid() const
    {
        return head.data && std::all_of(buffers.begin(), buffers.end(), [](const auto &b) { return b->data; });
    }

    // Queued jobs are drained before returning, since the loop ends only when stopping is set and
    // jobs is empty. The lock is released during the write so the caller can fill the other buffer
    // meanwhile.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            const Job job = jobs.front();
            jobs.pop_front();
            writing = true;
            lock.unlock();
            const bool ok = writeAll(job.data, job.offset, job.size);
            lock.lock();
            writing = false;
            failed = failed || !ok;
            // The buffer goes back even after a failed write, so a caller blocked in takeBuffer()
            // wakes up and sees failed.
            free.push_back(job.data);
            changed.notify_all();
        }
    }

    bool writeAll(const char *data, qint64 offset, qint64 size)
    {
        for (qint64 done = 0; done < size;) {
            const ssize_t n = sys::writeAt(fd, data + done, size_t(size - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte return counts as failure rather than looping forever; a short write
            // simply continues from where it stopped.
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    void submit(qint64 size)
    {
        std::unique_lock lock(mutex);
        // Example: the first full buffer is submitted when next = 128 KiB + 4 MiB and filled = 4
        // MiB, so it is written at offset 128 KiB.
        jobs.push_back({filling, next - filled, size});
        changed.notify_all();
        filling = nullptr;
        filled = 0;
    }

    bool takeBuffer()
    {
        std::unique_lock lock(mutex);
        // This blocks while both buffers are queued or being written, which holds the caller to
        // the disk's pace.
        changed.wait(lock, [this] { return failed || !free.empty(); });
        if (failed)
            return false;
        filling = free.front();
        free.pop_front();
        return true;
    }

    bool idle()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return jobs.empty() && !writing; });
        return !failed;
    }

    bool write(qint64 offset, const char *data, qint64 size)
    {
        if (offset < kHeadSize) {
            // Example: offset 100000 with size 60000 puts 31072 bytes in the head. The remaining
            // 28928 must then start at 131072, which must equal next.
            const qint64 n = std::min(size, kHeadSize - offset);
            std::memcpy(head.data + offset, data, std::size_t(n));
            headEnd = std::max(headEnd, offset + n);
            offset += n;
            data += n;
            size -= n;
        }
        if (size == 0)
            return true;
        if (offset != next) // only the start may be written again
            return false;
        while (size > 0) {
            if (!filling && !takeBuffer())
                return false;
            const qint64 n = std::min(size, kBufferSize - filled);
            std::memcpy(filling + filled, data, std::size_t(n));
            filled += n;
            next += n;
            data += n;
            size -= n;
            if (filled == kBufferSize)
                submit(kBufferSize);
        }
        // Surfaces a failure the thread hit on an earlier buffer.
        std::lock_guard lock(mutex);
        return !failed;
    }

    bool finish()
    {
        // The aligned part of what is left goes direct; the rest, and the
        // start, through the page cache.
        const qint64 aligned = filled / kAlignment * kAlignment;
        const qint64 tailOffset = next - filled + aligned;
        std::vector<char> tail;
        if (filling) {
            // The tail is copied out before the buffer is queued, because after that the thread
            // owns it.
            tail.assign(filling + aligned, filling + filled);
            std::lock_guard lock(mutex);
            if (aligned > 0)
                jobs.push_back({filling, next - filled, aligned});
            else
                free.push_back(filling);
            changed.notify_all();
            filling = nullptr;
            filled = 0;
        }
        bool ok = idle();
        // O_DIRECT is cleared because the head (headEnd bytes) and the tail need not be aligned in
        // length.
        ok = ok && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT) == 0;
        ok = ok && writeAll(head.data, 0, headEnd);
        ok = ok && writeAll(tail.data(), tailOffset, qint64(tail.size()));
        // Wiped because the vector is ordinary memory, not sodium's guarded allocation.
        sodium_memzero(tail.data(), tail.size());
        return ok;
    }
};

std::unique_ptr<DirectWriter> DirectWriter::start(int fd)
{
#ifdef O_DIRECT
    auto state = std::make_unique<State>(fd);
    if (!state->valid())
        return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    // On failure here no thread has started yet, so dropping state is enough.
    if (flags < 0 || sys::setDirect(fd, flags | O_DIRECT) != 0)
        return nullptr; // refused here (tmpfs): the page cache serves
    // The raw pointer stays valid because the destructor joins the thread before state_ is freed.
    state->thread = std::thread([s = state.get()] { s->run(); });
    return std::unique_ptr<DirectWriter>(new DirectWriter(std::move(state)));
#else
    Q_UNUSED(fd);
    return nullptr;
#endif
}

DirectWriter::DirectWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Setting stopping does not discard queued jobs; run() writes them first, so the join waits for
// them.
DirectWriter::~DirectWriter()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

bool DirectWriter::write(qint64 offset, const char *data, qint64 size) { return state_->write(offset, data, size); }

bool DirectWriter::finish() { return state_->finish(); }

} // namespace vardelin::files
