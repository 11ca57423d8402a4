#include "platform/posix/manual_event.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace posix {

void EventState::set()
{
    word.fetch_or(kSignalled, std::memory_order_release);
    word.notify_all();
}

void EventState::reset()
{
    word.fetch_and(~kSignalled, std::memory_order_relaxed);
}

void EventState::breakDown()
{
    word.fetch_or(kSignalled | kBroken, std::memory_order_release);
    word.notify_all();
}

platform::Status EventState::wait()
{
    for (;;) {
        uint32_t now = word.load(std::memory_order_acquire);
        // Broken wins over a reset: the audio thread may have reset the
        // event between the break and its next wait.
        if (now & kBroken) {
            return platform::Status::failed;
        }
        if (now & kSignalled) {
            return platform::Status::ok;
        }
        word.wait(now, std::memory_order_acquire);
    }
}

platform::Event* createEvent()
{
    return reinterpret_cast<platform::Event*>(new ManualEvent{std::make_shared<EventState>()});
}

void setEvent(platform::Event* event)
{
    eventStateOf(event).set();
}

void resetEvent(platform::Event* event)
{
    eventStateOf(event).reset();
}

platform::Status waitEvent(platform::Event* event)
{
    return eventStateOf(event).wait();
}

void closeEvent(platform::Event* event)
{
    delete reinterpret_cast<ManualEvent*>(event);
}

platform::Status raiseThreadToRealTime(void (*complain)(const char* why))
{
    // Real-time, at the lowest real-time priority: above every ordinary
    // thread, below the sound server's own real-time threads, which must
    // never wait for us.
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (error != 0) {
        complain(std::strerror(error));
        return platform::Status::failed;
    }
    return platform::Status::ok;
}

}  // namespace posix
