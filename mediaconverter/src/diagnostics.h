#ifndef MEDIACONVERTER_DIAGNOSTICS_H
#define MEDIACONVERTER_DIAGNOSTICS_H

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "cm_text_formator.h"
#include "cm_trace.h"

namespace vyr {

inline constexpr char kTraceModule[] = "MediaConverter";

// Builds and writes one line of the library's own trace. The mask is tested first, so a
// line whose level is off costs one call and builds no text.
#define MC_TRACE(level, expr)                                                                          \
    do {                                                                                               \
        if (get_external_trace_mask() >= (level)) {                                                    \
            char mc_trace_buffer_[1024];                                                               \
            CCmTextFormator mc_trace_text_(mc_trace_buffer_, sizeof mc_trace_buffer_);                 \
            mc_trace_text_ << expr;                                                                    \
            util_adapter_trace((level), ::vyr::kTraceModule, mc_trace_buffer_, mc_trace_text_.tell()); \
        }                                                                                              \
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

// Messages of the MP3 encoder, bridged to module "lame": errors at level 0, the others at
// level 2. Each is cut to 200 characters.
void LameErrorCallback(const char* format, va_list arguments);
void LameMessageCallback(const char* format, va_list arguments);

// Messages of the container library, bridged to module "mp4v2" at one level lower than the
// container's (error 1 -> 0, warning 2 -> 1, info 3 -> 2, others -> 3). Error messages that
// report a failed write mark the result of the object the calling thread works for
// (CWriteResultScope) as failed.
void Mp4LogCallback(int level, const char* format, va_list arguments);
void CheckWriteFailed(const char* text);

}  // namespace vyr

#endif
