#ifndef COREKIT_CM_TIMER_H
#define COREKIT_CM_TIMER_H

#include <cstdint>
#include <memory>

struct CCmTimeValue {
    CCmTimeValue(long seconds = 0, long microseconds = 0) : sec(seconds), usec(microseconds) {}
    uint64_t ToMicroseconds() const;
    long sec;
    long usec;
};

class CCmTimerWrapperID;

class CCmTimerWrapperIDSink {
public:
    virtual void OnTimer(CCmTimerWrapperID* timer) = 0;
    virtual ~CCmTimerWrapperIDSink() = default;
};

namespace corekit_detail {
struct TimerState;
}

// A timer whose sink runs on the task thread that scheduled it (the thread manager's timer
// thread when scheduled from any other thread). Cancel is safe from any thread: once it
// returns, no callback of an earlier Schedule is running or will run. It may be called from
// the callback itself.
class CCmTimerWrapperID {
public:
    CCmTimerWrapperID();
    ~CCmTimerWrapperID();
    CCmTimerWrapperID(const CCmTimerWrapperID&) = delete;
    CCmTimerWrapperID& operator=(const CCmTimerWrapperID&) = delete;

    // Fires every interval, count times (0: until cancelled). Replaces an earlier schedule.
    // 0 on success, -1 when sink is null or the thread no longer runs.
    int Schedule(CCmTimerWrapperIDSink* sink, const CCmTimeValue& interval, uint32_t count = 0);
    int Cancel(bool reserved = false);
    bool IsScheduled() const;

private:
    std::shared_ptr<corekit_detail::TimerState> state_;
};

#endif
