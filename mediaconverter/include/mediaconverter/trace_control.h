#ifndef MEDIACONVERTER_TRACE_CONTROL_H
#define MEDIACONVERTER_TRACE_CONTROL_H

// The host's controls over the library's diagnostics. Levels: 0 error, 1 warning,
// 2 information, 3 detail. A line of level L is produced only while the mask is >= L;
// a negative mask silences everything.

#ifdef __cplusplus
#define MEDIACONVERTER_TRACE_API extern "C" __attribute__((visibility("default")))
#else
#define MEDIACONVERTER_TRACE_API extern __attribute__((visibility("default")))
#endif

MEDIACONVERTER_TRACE_API int get_external_trace_mask(void);
MEDIACONVERTER_TRACE_API void set_external_trace_mask(int mask);  // default 1: errors and warnings

// module is "MediaConverter", "mp4v2", "lame", "libav" (FFmpeg, about the library's own
// codec and scaler contexts), the name of a platform layer, or null; text is not zero-terminated,
// length gives its size.
typedef void (*util_trace_sink_fn)(void* ctx, int level, const char* module, const char* text, int length);
// A null sink restores the default: one line per trace on stderr.
MEDIACONVERTER_TRACE_API void set_util_adapter_trace_sink(util_trace_sink_fn sink, void* ctx);

#endif
