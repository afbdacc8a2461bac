#ifndef COREKIT_CM_TASK_LOOP_H
#define COREKIT_CM_TASK_LOOP_H

// Internal to corekit: the loop behind every task thread, shared by threads and timers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    std::condition_variable idle;  // signalled when a callback returns
    uint64_t generation = 0;       // bumped by Schedule and Cancel: older entries are void
    CCmTimerWrapperIDSink* sink = nullptr;
    CCmTimerWrapperID* owner = nullptr;
    Clock::duration interval{};
    uint32_t remaining = 0;  // firings left; 0 means endless
    bool scheduled = false;
    std::thread::id runningOn{};  // thread inside the callback, if any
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

// Many posting threads, one consuming thread, first in first out. A post is one atomic
// exchange (Vyukov's intrusive queue): host threads never wait for the worker.
class EventQueue {
public:
    EventQueue() : head_(&stub_), tail_(&stub_) {}
    void Push(ICmEvent* event);
    // The oldest event, or null when the queue is empty (or a post is half done).
    ICmEvent* Pop();
    bool Empty() const;

private:
    struct Stub final : ICmEvent {
        int Fire() override { return 0; }
    };
    static std::atomic<ICmEvent*>& Next(ICmEvent* e) { return e->queueNext_; }

    // The consumer's and the producers' ends on cache lines of their own: a post then touches
    // no line the worker writes on every event.
    alignas(64) Stub stub_;
    ICmEvent* head_;                           // consumer side
    alignas(64) std::atomic<ICmEvent*> tail_;  // producer side
};

class TaskLoop {
public:
    int Post(ICmEvent* event);
    bool AddTimer(const std::shared_ptr<TimerState>& state, uint64_t generation, Clock::time_point due);
    void RequestStop();
    void Run();
    size_t Pending() const { return posted_.load(std::memory_order_relaxed) - done_.load(std::memory_order_relaxed); }

private:
    void FireTimer(TimerEntry entry);
    bool RunOneEvent();
    void Wake();

    EventQueue events_;
    // Written by posting threads.
    alignas(64) std::atomic<size_t> posted_{0};
    std::atomic<int> postsInFlight_{0};
    // Written by the worker on every event, read only by GetPendingNum.
    alignas(64) std::atomic<size_t> done_{0};
    // Written rarely (a stop, the worker's sleep), read by every post.
    alignas(64) std::atomic<bool> stopping_{false};
    std::atomic<bool> sleeping_{false};

    // Guards the timers and the worker's sleep.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timers_;
    uint64_t timerSequence_ = 0;
};

// The loop of the task thread the caller runs on, or null.
TaskLoop* CurrentLoop();

}  // namespace corekit_detail

#endif
