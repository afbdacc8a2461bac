#ifndef MEDIACONVERTER_DIAGNOSTICS_H
#define MEDIACONVERTER_DIAGNOSTICS_H

#include <atomic>
#include <cstdint>

#include "cm_text_formator.h"
#include "cm_trace.h"

namespace vyr {

inline constexpr char kTraceModule[] = "MediaConverter";

// Builds and writes one line of the library's own trace. The mask is tested first, so a
// line whose level is off costs one call and builds no text.
#define MC_TRACE(level, expr)                                                          \
    do {                                                                               \
        if (get_external_trace_mask() >= (level)) {                                    \
            char mc_trace_buffer_[1024];                                               \
            CCmTextFormator mc_trace_text_(mc_trace_buffer_, sizeof mc_trace_buffer_); \
            mc_trace_text_ << expr;                                                    \
            util_adapter_trace((level), ::vyr::kTraceModule, mc_trace_buffer_,         \
                               mc_trace_text_.tell());                                 \
        }                                                                              \
    } while (0)

// Thins out a line that could repeat for every frame: ShouldTrace is true for the 1st,
// (period+1)th, (2*period+1)th ... call. Process-wide counters are meant to be shared.
class CTraceThinner {
public:
    explicit constexpr CTraceThinner(uint32_t period = 1000) : period_(period) {}
    bool ShouldTrace() { return count_.fetch_add(1, std::memory_order_relaxed) % period_ == 0; }

private:
    const uint32_t period_;
    std::atomic<uint32_t> count_{0};
};

}  // namespace vyr

#endif
