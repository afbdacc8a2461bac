#ifndef COREKIT_CM_CLOCK_H
#define COREKIT_CM_CLOCK_H

#include <cstdint>

// Monotonic running time in microseconds. tick_policy is precise; low_tick_policy is
// cheaper and coarser (a few milliseconds of resolution).
struct tick_policy {
    static uint64_t now();
};

struct low_tick_policy {
    static uint64_t now();
};

// A clock value in milliseconds as the system passes it around: now() / 1000, low 32 bits.
template <class Clock>
inline uint32_t cm_now_ms() {
    return static_cast<uint32_t>(Clock::now() / 1000u);
}

// cm_now_ms<tick_policy>() for calls a thread makes many times a millisecond (a sample's
// arrival): the thread's last reading again while the processor's time-stamp counter says it is
// less than 0.1 ms old, so the value is never ahead of the tick clock and at most 0.1 ms behind
// it. Without an invariant time-stamp counter every call reads the clock.
uint32_t cm_recent_now_ms();

#endif
