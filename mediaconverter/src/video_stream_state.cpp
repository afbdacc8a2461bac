#include "video_stream_state.h"

#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace vyr {

uint32_t SampleBufferSize(uint32_t width, uint32_t height) {
    uint32_t pixels = width * height;  // 32-bit product, as the size rule has always been
    return static_cast<uint32_t>(static_cast<double>(pixels) * 1.5 / 5.0);
}

void VideoStreamState::FreeBuffer() {
    std::free(sampleBuffer);
    sampleBuffer = nullptr;
    m_bufferCapacity = 0;
}

void VideoStreamState::Reset() {
    // A pause time not used by this recording's last sample would end the next recording's
    // first sample at a time before it began.
    pendingEndTime = 0;
    m_lastTimeStamp = 0;
    m_videoTrackId = 0;
    m_maxSampleLength = 0;
    m_samplePos = 0;
    sampleComplete = false;
    m_bSyncNal = false;
    spsStored = false;
    ppsStored = false;
    outputFile = nullptr;
    if (encoder) encoder->Dispose();
    encoder = nullptr;
    FreeBuffer();
}

void VideoStreamState::Append(const uint8_t* data, uint32_t length, uint32_t size, bool isSps, const void* tracer) {
    if (size == 0 || length == 0 || !data) return;
    // A buffer that could not be had is asked for again, or the stream would stay silent.
    if (size != m_maxSampleLength || !sampleBuffer) {
        if (sampleBuffer && m_samplePos > 0) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), w/h changed in one sample, m_samplePos="
                                            << m_samplePos << ", m_maxSampleLength=" << m_maxSampleLength
                                            << ", max_sample_len=" << size << ", to_write=" << length
                                            << ", bSPS=" << isSps << " this=" << tracer);
        }
        FreeBuffer();
        m_samplePos = 0;
        m_bSyncNal = false;
        // A garbage picture size must not reserve more than one access unit may ever hold.
        const uint32_t initial = size < kMaxAccessUnitBytes ? size : kMaxAccessUnitBytes;
        sampleBuffer = static_cast<uint8_t*>(std::malloc(initial));
        if (sampleBuffer) {
            m_bufferCapacity = initial;
        } else {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), out of memory, max_sample_len="
                                            << size << " this=" << tracer);
        }
        m_maxSampleLength = size;
    }
    if (isSps && m_samplePos > 0) {
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_putVideoSample(), clear old nal if feed sps, m_samplePos="
                                          << m_samplePos << ", m_maxSampleLength=" << m_maxSampleLength
                                          << ", max_sample_len=" << size << ", to_write=" << length
                                          << " this=" << tracer);
        m_samplePos = 0;
        m_bSyncNal = false;
    }
    if (!sampleBuffer) return;

    // A sample never fills its buffer to the last byte.
    const uint64_t needed = uint64_t{m_samplePos} + length + 4;
    if (needed >= m_bufferCapacity) {
        // A detailed keyframe easily passes the nominal size; losing it would break the
        // picture until the next keyframe, so the buffer grows up to a hard limit.
        if (needed >= kMaxAccessUnitBytes) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), sample exceeded, m_samplePos="
                                            << m_samplePos << ", m_maxSampleLength=" << m_bufferCapacity
                                            << ", to_write=" << length << " this=" << tracer);
            return;
        }
        uint64_t grown = uint64_t{m_bufferCapacity} * 2;
        if (grown <= needed) grown = needed + 1;
        if (grown > kMaxAccessUnitBytes) grown = kMaxAccessUnitBytes;
        auto* bigger = static_cast<uint8_t*>(std::realloc(sampleBuffer, grown));
        if (!bigger) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), out of memory, m_samplePos="
                                            << m_samplePos << ", new_length=" << grown << ", to_write=" << length
                                            << " this=" << tracer);
            return;
        }
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_putVideoSample(), sample buffer grown, m_samplePos="
                                          << m_samplePos << ", m_maxSampleLength=" << m_bufferCapacity
                                          << ", new_length=" << grown << ", to_write=" << length
                                          << " this=" << tracer);
        sampleBuffer = bigger;
        m_bufferCapacity = static_cast<uint32_t>(grown);
    }
    uint8_t* out = sampleBuffer + m_samplePos;
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    std::memcpy(out + 4, data, length);
    m_samplePos += length + 4;
}

bool WriteSample(VideoStreamState& record, uint32_t timestamp, MP4FileHandle file, const void* tracer) {
    if (record.m_videoTrackId == 0 || !record.sampleComplete) return false;
    if (record.pendingEndTime != 0) {
        timestamp = record.pendingEndTime;
        record.pendingEndTime = 0;
    }
    uint32_t duration = timestamp - record.m_lastTimeStamp;  // a timestamp that went back wraps
    if (duration > 500000) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::WriteSample(), wrong duration="
                                        << duration << ", uTimestamp=" << timestamp
                                        << ", m_lastTimeStamp=" << record.m_lastTimeStamp
                                        << ", uLength=" << record.m_samplePos
                                        << ", m_videoTrackId=" << record.m_videoTrackId
                                        << ", m_bSyncNal=" << record.m_bSyncNal << " this=" << tracer);
        duration = 1;
    }
    bool written = MP4WriteSample(file, record.m_videoTrackId, record.SampleBytes(), record.m_samplePos, duration, 0,
                                  record.m_bSyncNal);
    record.m_samplePos = 0;
    record.sampleComplete = false;
    record.m_bSyncNal = false;
    return written;
}

}  // namespace vyr
