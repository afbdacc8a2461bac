/*
 * Turns the printf-style messages of the MP3 encoder and the container library into trace lines.
 * Each callback formats its message into a buffer on its own stack, then hands it on if the
 * external trace mask admits the level. Container errors are also searched for a failed write,
 * which is recorded in the result that CWriteResultScope currently names.
 */
#include "diagnostics.h"

#include <cstdio>
#include <cstring>

#include "last_result.h"

namespace vyr {

namespace {

// Bridged messages are always formatted first (the write check needs the text), into a
// cleared 201-byte buffer: at most 200 characters and always terminated.
constexpr size_t kBridgeBufferSize = 201;

int formatBridged(char (&buffer)[kBridgeBufferSize], const char* format, va_list arguments) {
    std::memset(buffer, 0, sizeof buffer);
    if (format) {
        // vsnprintf consumes only the copy, so the caller's list stays unread.
        va_list copy;
        va_copy(copy, arguments);
        std::vsnprintf(buffer, sizeof buffer, format, copy);
        va_end(copy);
    }
    // Measured from the stored text because vsnprintf reports the uncut length, such as 300 for a
    // message cut to 200.
    return static_cast<int>(std::strlen(buffer));
}

}  // namespace

void LameErrorCallback(const char* format, va_list arguments) {
    char buffer[kBridgeBufferSize];
    int length = formatBridged(buffer, format, arguments);
    if (get_external_trace_mask() >= TRACE_LEVEL_ERROR) util_adapter_trace(TRACE_LEVEL_ERROR, "lame", buffer, length);
}

void LameMessageCallback(const char* format, va_list arguments) {
    char buffer[kBridgeBufferSize];
    int length = formatBridged(buffer, format, arguments);
    if (get_external_trace_mask() >= TRACE_LEVEL_INFO) util_adapter_trace(TRACE_LEVEL_INFO, "lame", buffer, length);
}

void CheckWriteFailed(const char* text) {
    // The phrase searched for has 12 characters, so a shorter text cannot hold it.
    if (!text || std::strlen(text) < 12) return;
    if (!std::strstr(text, "write failed")) return;
    if (CLastResult* result = CWriteResultScope::Current()) result->SetWriteFailed();
}

void Mp4LogCallback(int level, const char* format, va_list arguments) {
    char buffer[kBridgeBufferSize];
    int length = formatBridged(buffer, format, arguments);
    int mask = get_external_trace_mask();
    switch (level) {
        case 1:
            if (mask >= TRACE_LEVEL_ERROR) util_adapter_trace(TRACE_LEVEL_ERROR, "mp4v2", buffer, length);
            // Outside the mask test, so a failed write is recorded even when tracing is off.
            CheckWriteFailed(buffer);
            break;
        case 2:
            if (mask >= TRACE_LEVEL_WARNING) util_adapter_trace(TRACE_LEVEL_WARNING, "mp4v2", buffer, length);
            break;
        case 3:
            if (mask >= TRACE_LEVEL_INFO) util_adapter_trace(TRACE_LEVEL_INFO, "mp4v2", buffer, length);
            break;
        default:
            if (mask >= TRACE_LEVEL_DETAIL) util_adapter_trace(TRACE_LEVEL_DETAIL, "mp4v2", buffer, length);
            break;
    }
}

}  // namespace vyr
