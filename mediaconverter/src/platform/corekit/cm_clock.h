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

#endif
