/*
 * Passes trace lines to an installed sink, or to stderr when there is none, and keeps the trace
 * mask and assertion count. The mask is only stored here; util_adapter_trace does not test it.
 */
#include "cm_trace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace {

std::atomic<int> g_traceMask{1};
std::atomic<unsigned long> g_assertionReports{0};

struct TraceSink {
    std::shared_mutex lock;  // shared while a line is written, exclusive while the sink changes
    util_trace_sink_fn fn = nullptr;
    void* ctx = nullptr;
};

// Built on first use, so tracing works even during static initialization.
TraceSink& sink() {
    static TraceSink instance;
    return instance;
}

const char* levelName(int level) {
    switch (level) {
        case TRACE_LEVEL_ERROR:
            return "ERROR";
        case TRACE_LEVEL_WARNING:
            return "WARN";
        case TRACE_LEVEL_INFO:
            return "INFO";
        default:
            return "DETAIL";
    }
}

}  // namespace

extern "C" int get_external_trace_mask(void) { return g_traceMask.load(std::memory_order_relaxed); }

extern "C" void set_external_trace_mask(int mask) { g_traceMask.store(mask, std::memory_order_relaxed); }

extern "C" void set_util_adapter_trace_sink(util_trace_sink_fn fn, void* ctx) {
    TraceSink& s = sink();
    // Waits for lines being written, so a sink must not replace itself from within its own call.
    std::unique_lock guard(s.lock);
    s.fn = fn;
    s.ctx = fn ? ctx : nullptr;
}

void util_adapter_trace(int level, const char* module, const char* text, int length) {
    if (!text || length < 0) length = 0;
    TraceSink& s = sink();
    // Held shared for the whole call, so a sink being replaced is never called afterwards.
    std::shared_lock guard(s.lock);
    if (s.fn) {
        s.fn(s.ctx, level, module, text ? text : "", length);
        return;
    }
    // One write per line keeps lines from different threads whole.
    char line[1400];
    // The precision bounds the read, so text needs no terminating zero.
    int n = std::snprintf(line, sizeof line, "[%s] %s: %.*s\n", levelName(level), module ? module : "-", length,
                          text ? text : "");
    if (n < 0) return;
    // snprintf returns the length it wanted. For 2000, n becomes 1399 and line[1398] the newline,
    // so a cut line still ends properly.
    if (static_cast<size_t>(n) >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    std::fwrite(line, 1, static_cast<size_t>(n), stderr);
}

void cm_assertion_report() { g_assertionReports.fetch_add(1, std::memory_order_relaxed); }

unsigned long cm_assertion_report_count() { return g_assertionReports.load(std::memory_order_relaxed); }
