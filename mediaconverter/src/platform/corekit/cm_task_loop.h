#ifndef COREKIT_CM_TASK_LOOP_H
#define COREKIT_CM_TASK_LOOP_H

// Internal to corekit: the loop behind every task thread, shared by threads and timers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "cm_thread.h"
#include "cm_timer.h"

namespace corekit_detail {

using Clock = std::chrono::steady_clock;

// Shared by a CCmTimerWrapperID and the loop entries that refer to it. Lock order: a timer
// state's mutex before a loop's mutex, never the other way round.
struct TimerState {
    std::mutex mutex;
    std::condition_variable idle;          // signalled when a callback returns
    uint64_t generation = 0;               // bumped by Schedule and Cancel: older entries are void
    CCmTimerWrapperIDSink* sink = nullptr;
    CCmTimerWrapperID* owner = nullptr;
    Clock::duration interval{};
    uint32_t remaining = 0;                // firings left; 0 means endless
    bool scheduled = false;
    std::thread::id runningOn{};           // thread inside the callback, if any
};

struct TimerEntry {
    Clock::time_point due;
    uint64_t sequence;  // keeps entries with the same due time in scheduling order
    std::shared_ptr<TimerState> state;
    uint64_t generation;
    bool operator>(const TimerEntry& other) const {
        return due != other.due ? due > other.due : sequence > other.sequence;
    }
};

class TaskLoop {
public:
    int Post(ICmEvent* event);
    bool AddTimer(const std::shared_ptr<TimerState>& state, uint64_t generation, Clock::time_point due);
    void RequestStop();
    void Run();
    size_t Pending() const;

private:
    void FireTimer(TimerEntry entry);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ICmEvent*> events_;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timers_;
    uint64_t timerSequence_ = 0;
    size_t running_ = 0;
    bool stopping_ = false;
};

// The loop of the task thread the caller runs on, or null.
TaskLoop* CurrentLoop();

}  // namespace corekit_detail

#endif
