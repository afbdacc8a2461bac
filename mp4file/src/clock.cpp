/*
 * Tells the time through a replaceable function pointer, held in an atomic so that swapping it
 * doesn't race with threads reading it.
 */
#include "clock.h"

#include <atomic>
#include <ctime>

namespace mp4file {
namespace {

uint64_t WallClock() { return uint64_t(std::time(nullptr)) + kEpoch1904To1970; }

std::atomic<SecondsSince1904Fn> g_clock{WallClock};

}  // namespace

uint64_t NowSince1904() { return g_clock.load(std::memory_order_relaxed)(); }

void SetClockForTesting(SecondsSince1904Fn clock) { g_clock.store(clock ? clock : WallClock); }

}  // namespace mp4file
