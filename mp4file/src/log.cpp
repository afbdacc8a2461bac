/*
 * Filters messages by a process-wide level and hands those that pass to a user callback, or to
 * stderr as one prefixed line when none is set; the C functions at the end change both settings.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "mp4file/mp4file.h"

namespace {

// Process-wide, set from any thread while other threads write files: plain atomics, no lock.
std::atomic<int> g_level{MP4_LOG_ERROR};
std::atomic<MP4LogCallback> g_callback{nullptr};

}  // namespace

namespace mp4file {

bool LogEnabled(int level) { return level >= 1 && level <= g_level.load(std::memory_order_relaxed); }

void Log(int level, const char* fmt, ...) {
  if (!LogEnabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  // Loaded once, so a callback swapped by another thread cannot change between the test and the
  // call.
  MP4LogCallback cb = g_callback.load(std::memory_order_acquire);
  if (cb) {
    cb(level, fmt, ap);
  } else {
    std::fputs("mp4file: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
  }
  va_end(ap);
}

}  // namespace mp4file

extern "C" {

void MP4LogSetLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int MP4LogGetLevel(void) { return g_level.load(std::memory_order_relaxed); }

void MP4SetLogCallback(MP4LogCallback callback) { g_callback.store(callback, std::memory_order_release); }

}  // extern "C"
