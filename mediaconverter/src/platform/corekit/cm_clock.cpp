#include "cm_clock.h"

#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {
uint64_t read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t tick_policy::now() { return read(CLOCK_MONOTONIC); }

#if defined(__x86_64__) || defined(__i386__)
namespace {
// Constant rate in every power state, as the kernel's own clock source needs it.
bool HasInvariantCounter() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000007, &a, &b, &c, &d) && (d & (1u << 8)) != 0;
}
const bool kCounterUsable = HasInvariantCounter();
// 0.1 ms at 1 GHz, less on any faster counter.
constexpr uint64_t kReuseTicks = 100000;

struct RecentReading {
    uint64_t counter = 0;  // taken before the clock was read
    uint32_t ms = 0;
    bool valid = false;
};
thread_local RecentReading t_recent;
}  // namespace

uint32_t cm_recent_now_ms() {
    if (!kCounterUsable) return cm_now_ms<tick_policy>();
    const uint64_t counter = __rdtsc();
    RecentReading& recent = t_recent;
    // A thread moved to a processor whose counter is behind sees a huge difference and reads.
    if (recent.valid && counter - recent.counter < kReuseTicks) return recent.ms;
    recent.ms = cm_now_ms<tick_policy>();
    recent.counter = counter;
    recent.valid = true;
    return recent.ms;
}
#else
uint32_t cm_recent_now_ms() { return cm_now_ms<tick_policy>(); }
#endif

uint64_t low_tick_policy::now() { return read(CLOCK_MONOTONIC_COARSE); }
