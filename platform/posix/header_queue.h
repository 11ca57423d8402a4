#pragma once

// The buffer headers an output stream holds, as the sound-server backends
// keep them: handed over by writeBuffer on the audio thread (or a host
// thread priming the stream) through a lock-free stack, and taken in play
// order by the thread that talks to the server, which alone walks the queue
// and hands the headers back. The headers are linked through backendNext.

#include <atomic>

#include "platform/platform.h"

namespace posix {

class HeaderQueue {
public:
    // Any thread: the header goes on the stack of those not yet taken.
    void push(platform::BufferHeader* header);

    // The server's thread from here on. Moves what was pushed behind the
    // headers already taken, oldest first.
    void takeIncoming();
    platform::BufferHeader* head() const { return head_; }
    // The first header off the queue (the queue must not be empty).
    platform::BufferHeader* pop();
    // Whether nothing is queued or pushed (a close checks this).
    bool empty() const { return head_ == nullptr && incoming_.load(std::memory_order_acquire) == nullptr; }

private:
    std::atomic<platform::BufferHeader*> incoming_{nullptr};
    platform::BufferHeader* head_ = nullptr;
    platform::BufferHeader* tail_ = nullptr;
};

// Gives a header back to its owner: the backend's own bits cleared, done set
// with a release store (the samples are the owner's again).
void handBack(platform::BufferHeader* header, uint32_t backendBits);

}  // namespace posix
