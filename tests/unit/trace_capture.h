/*
 * Redirects the library's trace lines into a vector for as long as the object lives; the static
 * sink and the reading methods share that vector under one mutex.
 */
#ifndef TESTS_UNIT_TRACE_CAPTURE_H
#define TESTS_UNIT_TRACE_CAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "mediaconverter/trace_control.h"

// Collects the library's trace lines while it lives, at the given mask.
class TraceCapture {
public:
    // The old mask is read in the initializer list, before the body changes it, so that the
    // destructor can put it back.
    explicit TraceCapture(int mask = 3) : m_oldMask(get_external_trace_mask()) {
        set_external_trace_mask(mask);
        set_util_adapter_trace_sink(&TraceCapture::Sink, this);
    }
    ~TraceCapture() {
        // Detached before the members are destroyed, because the sink holds a bare pointer to this
        // object.
        set_util_adapter_trace_sink(nullptr, nullptr);
        set_external_trace_mask(m_oldMask);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Lines that contain `text`.
    size_t Count(const std::string& text) const {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    static void Sink(void* ctx, int, const char*, const char* text, int length) {
        auto* self = static_cast<TraceCapture*>(ctx);
        std::lock_guard<std::mutex> guard(self->m_lock);
        // The length bounds the text, so no terminating NUL is needed.
        self->m_lines.emplace_back(text, static_cast<size_t>(length));
    }

    int m_oldMask;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

#endif
