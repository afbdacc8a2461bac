#ifndef TRANSCODER_TRANSCODER_TRACE_H
#define TRANSCODER_TRANSCODER_TRACE_H

#include <cstdint>

#include "cm_text_formator.h"
#include "cm_trace.h"

// Trace lines of the transcoder layer. The text is built only when the mask lets the level through.
inline constexpr const char* kTranscoderTraceModule = "Transcoder";

#define TRANSCODER_TRACE(level, expr)                                                                \
    do {                                                                                             \
        if (get_external_trace_mask() >= (level)) {                                                  \
            char transcoderTraceLine_[512];                                                          \
            CCmTextFormator transcoderTraceText_(transcoderTraceLine_, sizeof transcoderTraceLine_); \
            transcoderTraceText_ << expr;                                                            \
            util_adapter_trace((level), kTranscoderTraceModule, transcoderTraceText_.c_str(),        \
                               transcoderTraceText_.tell());                                         \
        }                                                                                            \
    } while (0)

// Thins out a line that could repeat per picture: true for the 1st, 1001st, 2001st, ... occurrence.
class TraceThinner {
public:
    bool next() { return count_++ % 1000 == 0; }
    uint64_t count() const { return count_; }

private:
    uint64_t count_ = 0;
};

#endif
