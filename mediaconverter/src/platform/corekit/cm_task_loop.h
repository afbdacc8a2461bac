#ifndef COREKIT_CM_TASK_LOOP_H
#define COREKIT_CM_TASK_LOOP_H

// Internal to corekit: the loop behind every task thread, shared by threads and timers.

#include <chrono>
#include <atomic>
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

// Shared by a CCmTimerWrapperID and the loop entries that refer to it.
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
    // no line the worker writes on every event. The stub shares the producers' line: a worker
    // that has run every event puts the stub back behind the last one, and the next post then
    // links to it on the line its exchange has just fetched, not on a second one.
    alignas(64) ICmEvent* head_;               // consumer side
    alignas(64) std::atomic<ICmEvent*> tail_;  // producer side
    Stub stub_;
};
static_assert(sizeof(std::atomic<ICmEvent*>) + sizeof(ICmEvent) <= 64, "the stub fits beside the tail");

class TaskLoop {
public:
    // urgent: a worker asleep is woken at once. Otherwise the event may wait a few milliseconds
    // (a media sample of `bytes` bytes): a napping worker is left to wake by itself at the end of
    // its nap unless the sample is large or many such events wait, so most posts make no system
    // call.
    int Post(ICmEvent* event, bool urgent = true, size_t bytes = 0);
    // On the loop's own thread only, as every timer is scheduled from the thread that serves it.
    bool AddTimer(const std::shared_ptr<TimerState>& state, uint64_t generation, Clock::time_point due);
    void RequestStop();
    void Run();
    size_t Pending() const {
        // Read first: a post runs only after it was counted.
        const size_t done = done_.load(std::memory_order_acquire);
        const size_t announced = announced_.load(std::memory_order_relaxed);
        return announced > done ? announced - done : 0;
    }

    // An idle worker naps this long, then looks at its queue again; after this many naps with
    // nothing to do it sleeps until woken. A sample posted during a nap waits at most that long.
    static constexpr auto kNap = std::chrono::microseconds(1000);
    static constexpr int kNapsBeforeSleep = 32;
    // A deferred post still wakes a napping worker when its sample is this large (the worker
    // then reads it while it is in the cache) or when this many events wait, fewer than the
    // memory pool keeps blocks of a small size for one thread (beyond, puts would allocate anew).
    static constexpr size_t kWakeBytes = size_t{256} << 10;
    static constexpr size_t kWakeEvents = 2048;

private:
    enum SleepState : uint32_t { kAwake, kNapping, kSleeping };

    void FireTimer(TimerEntry entry);
    bool RunOneEvent();
    // Naps or sleeps until woken, the nap's end or the next timer's due time.
    void Doze(SleepState how);
    void Wake();
    // No event queued and none on its way: a stopped loop may end.
    bool Drained() const;

    EventQueue events_;
    // Written by posting threads on every post: the posts accepted or under way (a refused post
    // takes its count back). Less the events run, what is queued or on its way.
    alignas(64) std::atomic<size_t> announced_{0};
    // Written by the worker when it dozes off, read by every post.
    alignas(64) std::atomic<uint32_t> sleep_{kAwake};
    // done_ when the nap began: no event runs during a nap, so a post reads how many wait from
    // its own count and this, and the worker never reads the line every post writes.
    std::atomic<size_t> napBase_{0};
    std::atomic<bool> stopping_{false};
    // Written by the worker after every event, read by GetPendingNum.
    alignas(64) std::atomic<size_t> done_{0};

    // The worker's own.
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timers_;
    uint64_t timerSequence_ = 0;
};

// The loop of the task thread the caller runs on, or null.
TaskLoop* CurrentLoop();

}  // namespace corekit_detail

#endif
