#pragma once

// The event of the platform interface for backends on a POSIX sound server:
// manual reset, in one word, waited on through std::atomic::wait (a futex),
// so that a server's callback thread signals it without a lock. A stream
// whose connection failed breaks it: every wait from then on returns at once
// with a failure, which ends the audio thread. Streams keep a reference, so
// that a signal after the caller closed its event touches nothing freed.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace posix {

struct EventState {
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kBroken = 2;
    std::atomic<uint32_t> word{0};

    void set();
    void reset();
    void breakDown();
    platform::Status wait();
};

// The events as the platform interface hands them out.
struct ManualEvent {
    std::shared_ptr<EventState> state;
};

inline EventState& eventStateOf(platform::Event* event)
{
    return *reinterpret_cast<ManualEvent*>(event)->state;
}

platform::Event* createEvent();
void setEvent(platform::Event* event);
void resetEvent(platform::Event* event);
platform::Status waitEvent(platform::Event* event);
void closeEvent(platform::Event* event);

// Real-time priority at the lowest real-time level, for the audio thread.
platform::Status raiseThreadToRealTime(void (*complain)(const char* why));

}  // namespace posix
