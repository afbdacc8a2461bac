#include "cm_clock.h"

#include <time.h>

namespace {
uint64_t read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t tick_policy::now() { return read(CLOCK_MONOTONIC); }

uint64_t low_tick_policy::now() { return read(CLOCK_MONOTONIC_COARSE); }
