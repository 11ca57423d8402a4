/*
 * Passes buffer headers between threads without a lock: push stacks them newest first,
 * takeIncoming detaches the whole stack and appends it in play order, and pop and handBack then
 * release them one at a time.
 */
#include "platform/posix/header_queue.h"

namespace posix {

void HeaderQueue::push(platform::BufferHeader* header)
{
    platform::BufferHeader* newest = incoming_.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads newest, so the link is set again on each try.
        header->backendNext = newest;
    } while (!incoming_.compare_exchange_weak(newest, header, std::memory_order_release, std::memory_order_relaxed));
}

void HeaderQueue::takeIncoming()
{
    platform::BufferHeader* newestFirst = incoming_.exchange(nullptr, std::memory_order_acquire);
    platform::BufferHeader* oldestFirst = nullptr;
    // Pushed as A, B, C, the stack reads C, B, A; this turns it back.
    while (newestFirst != nullptr) {
        platform::BufferHeader* next = newestFirst->backendNext;
        newestFirst->backendNext = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    if (oldestFirst == nullptr) {
        return;
    }
    if (head_ == nullptr) {
        head_ = oldestFirst;
    } else {
        tail_->backendNext = oldestFirst;
    }
    tail_ = oldestFirst;
    while (tail_->backendNext != nullptr) {
        tail_ = tail_->backendNext;
    }
}

platform::BufferHeader* HeaderQueue::pop()
{
    platform::BufferHeader* header = head_;
    head_ = header->backendNext;
    if (head_ == nullptr) {
        tail_ = nullptr;
    }
    return header;
}

void handBack(platform::BufferHeader* header, uint32_t backendBits)
{
    // Cleared before done is set, because the owner may queue the header again from then on.
    header->backendNext = nullptr;
    uint32_t flags = platform::loadBufferFlags(*header);
    platform::storeBufferFlags(*header, (flags & ~backendBits) | platform::kBufferDone);
}

}  // namespace posix
