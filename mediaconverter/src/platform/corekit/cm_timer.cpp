/*
 * Arms, re-arms and cancels timers whose callbacks run on a task thread's loop. Schedule fills a
 * state block shared with the loop's queued entries, either directly on a task thread or through
 * an event posted to the manager's timer thread. Each Schedule or Cancel raises the generation, so
 * entries queued earlier no longer match and are dropped when they come due.
 */
#include "cm_timer.h"

#include "cm_task_loop.h"

using corekit_detail::Clock;
using corekit_detail::TaskLoop;
using corekit_detail::TimerState;

namespace corekit_detail {
ACmThread* CurrentThread();
}

// One second plus 500000 gives 1500000; a negative total becomes 0, which is due at once.
uint64_t CCmTimeValue::ToMicroseconds() const {
    long long us = static_cast<long long>(sec) * 1000000LL + usec;
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

CCmTimerWrapperID::CCmTimerWrapperID() : state_(std::make_shared<TimerState>()) { state_->owner = this; }

CCmTimerWrapperID::~CCmTimerWrapperID() {
    // Waits out a callback on another thread before the owner pointer it was given goes away.
    // Queued entries may still hold the state, which outlives this object.
    Cancel();
    std::lock_guard lock(state_->mutex);
    state_->owner = nullptr;
}

int CCmTimerWrapperID::Schedule(CCmTimerWrapperIDSink* sink, const CCmTimeValue& interval, uint32_t count) {
    if (!sink) return -1;
    TaskLoop* loop = corekit_detail::CurrentLoop();
    if (!loop) {
        // Not on a task thread: the manager's timer thread serves it. Its loop is reached by
        // scheduling from that thread, which is what a posted event does.
        ACmThread* timerThread = CCmThreadManager::Instance()->TimerThread();
        if (!timerThread) return -1;
        struct ScheduleEvent : ICmEvent {
            ScheduleEvent(Clock::duration d, uint64_t g, std::shared_ptr<TimerState> st)
                : delay(d), generation(g), state(std::move(st)) {}
            int Fire() override {
                // Scheduled again or cancelled since it was posted: nothing to do.
                std::lock_guard lock(state->mutex);
                if (state->generation != generation) return 0;
                // The delay counts from when this event runs, not from the Schedule call.
                corekit_detail::CurrentLoop()->AddTimer(state, generation, Clock::now() + delay);
                return 0;
            }
            Clock::duration delay;
            uint64_t generation;
            std::shared_ptr<TimerState> state;
        };
        uint64_t generation;
        Clock::duration delay = std::chrono::microseconds(interval.ToMicroseconds());
        {
            std::lock_guard lock(state_->mutex);
            generation = ++state_->generation;
            state_->sink = sink;
            state_->interval = delay;
            // FireTimer counts this down and stops after the firing that finds 1; 0 never reaches
            // 1, so it repeats until cancelled.
            state_->remaining = count;
            state_->scheduled = true;
        }
        auto* event = new (std::nothrow) ScheduleEvent(delay, generation, state_);
        if (!event) return -1;
        return timerThread->GetEventQueue()->PostEvent(event, 1);
    }

    std::lock_guard lock(state_->mutex);
    uint64_t generation = ++state_->generation;
    state_->sink = sink;
    state_->interval = std::chrono::microseconds(interval.ToMicroseconds());
    state_->remaining = count;
    // AddTimer refuses once the loop is stopping; the earlier schedule is void even then.
    state_->scheduled = loop->AddTimer(state_, generation, Clock::now() + state_->interval);
    return state_->scheduled ? 0 : -1;
}

int CCmTimerWrapperID::Cancel(bool) {
    std::unique_lock lock(state_->mutex);
    ++state_->generation;
    state_->scheduled = false;
    // A callback running on another thread finishes before Cancel returns; one running on
    // this thread is the caller itself.
    std::thread::id self = std::this_thread::get_id();
    // The loop releases the mutex while OnTimer runs, so runningOn marks that time. Without the
    // test for self, a callback cancelling its own timer would wait forever.
    state_->idle.wait(lock, [&] { return state_->runningOn == std::thread::id{} || state_->runningOn == self; });
    return 0;
}

bool CCmTimerWrapperID::IsScheduled() const {
    std::lock_guard lock(state_->mutex);
    return state_->scheduled;
}
