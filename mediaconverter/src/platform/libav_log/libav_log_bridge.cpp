#include "libav_log_bridge.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "cm_trace.h"

namespace {

// Added to the level of every message of an adopted codec context. Large enough to lift the
// most verbose level (AV_LOG_TRACE, 56) past what any level setting lets through, small enough
// to stay inside the byte FFmpeg keeps the level in.
constexpr int kOwnLevelOffset = 96;

constexpr const char* kTraceModule = "libav";

std::mutex g_scalersMutex;
std::vector<const void*>& Scalers() {
    static std::vector<const void*> scalers;
    return scalers;
}

bool IsAdoptedScaler(const void* context) {
    std::lock_guard lock(g_scalersMutex);
    const auto& scalers = Scalers();
    return std::find(scalers.begin(), scalers.end(), context) != scalers.end();
}

// The level offset of a context whose class has one, else 0.
int LevelOffsetOf(void* context, const AVClass* cls) {
    if (!cls || cls->version < (50 << 16 | 15 << 8 | 2) || cls->log_level_offset_offset <= 0) return 0;
    int offset = 0;
    std::memcpy(&offset, static_cast<const uint8_t*>(context) + cls->log_level_offset_offset, sizeof offset);
    return offset;
}

// True when the message comes from one of the library's contexts (or a child of one); level is
// then its level as the context wrote it.
bool IsOwnMessage(void* context, int& level) {
    if (!context) return false;
    const AVClass* cls = *static_cast<const AVClass* const*>(context);
    if (cls && LevelOffsetOf(context, cls) == kOwnLevelOffset) {
        if (level >= AV_LOG_FATAL + kOwnLevelOffset) level -= kOwnLevelOffset;
        return true;
    }
    // A scaler's slice contexts log through their parent.
    for (int depth = 0; context && depth < 3; ++depth) {
        if (IsAdoptedScaler(context)) return true;
        cls = *static_cast<const AVClass* const*>(context);
        if (!cls || cls->parent_log_context_offset <= 0) break;
        void* parent = nullptr;
        std::memcpy(&parent, static_cast<const uint8_t*>(context) + cls->parent_log_context_offset, sizeof parent);
        context = parent;
    }
    return false;
}

// -1: not traced at all.
int TraceLevelFor(int avLevel) {
    if (avLevel <= AV_LOG_FATAL) return TRACE_LEVEL_ERROR;
    if (avLevel <= AV_LOG_WARNING) return TRACE_LEVEL_INFO;
    if (avLevel <= AV_LOG_VERBOSE) return TRACE_LEVEL_DETAIL;
    return -1;
}

void Bridge(void* context, int level, const char* format, va_list args) {
    int ownLevel = level & 0xff;
    if (!IsOwnMessage(context, ownLevel)) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    const int traceLevel = TraceLevelFor(ownLevel);
    if (traceLevel < 0 || get_external_trace_mask() < traceLevel) return;
    char line[512];
    thread_local int printPrefix = 1;
    int length = av_log_format_line2(context, ownLevel, format, args, line, sizeof line, &printPrefix);
    if (length < 0) return;
    length = std::min<int>(length, static_cast<int>(sizeof line) - 1);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    if (length > 0) util_adapter_trace(traceLevel, kTraceModule, line, length);
}

__attribute__((constructor)) void InstallAtLoad() { LibavLogInstallBridge(); }

}  // namespace

void LibavLogAdoptCodec(AVCodecContext* context) noexcept {
    if (context) context->log_level_offset = kOwnLevelOffset;
}

void LibavLogAdoptScaler(const SwsContext* context) noexcept {
    if (!context) return;
    std::lock_guard lock(g_scalersMutex);
    auto& scalers = Scalers();
    if (std::find(scalers.begin(), scalers.end(), context) != scalers.end()) return;
    try {
        scalers.push_back(context);
    } catch (const std::bad_alloc&) {
        // Not adopted: its rare messages go to FFmpeg's default handler instead.
    }
}

void LibavLogForgetScaler(const SwsContext* context) noexcept {
    if (!context) return;
    std::lock_guard lock(g_scalersMutex);
    auto& scalers = Scalers();
    scalers.erase(std::remove(scalers.begin(), scalers.end(), context), scalers.end());
}

void LibavLogInstallBridge() noexcept { av_log_set_callback(Bridge); }
