#include "avc_sample_assembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diagnostics.h"

namespace vyr {

uint32_t SampleBufferSize(uint32_t width, uint32_t height) {
    uint32_t pixels = width * height;  // 32-bit product, as the size rule has always been
    return static_cast<uint32_t>(static_cast<double>(pixels) * 1.5 / 5.0);
}

void Mp4AvcTrackOutput::StoreParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length) {
    if (nalType == kNalSps)
        MP4AddH264SequenceParameterSet(m_file, m_track, nal, static_cast<uint16_t>(length));
    else if (nalType == kNalPps)
        MP4AddH264PictureParameterSet(m_file, m_track, nal, static_cast<uint16_t>(length));
}

bool Mp4AvcTrackOutput::WriteAvcSample(const uint8_t* bytes, uint32_t length, uint64_t duration, bool sync) {
    return MP4WriteSample(m_file, m_track, bytes, length, duration, 0, sync);
}

bool Mp4AvcTrackOutput::SetLastSampleDuration(uint64_t duration) {
    return MP4SetLastSampleDuration(m_file, m_track, duration);
}

bool Mp4AvcTrackOutput::WriteAvcSampleParts(const MP4SamplePart* parts, uint32_t count, uint32_t, uint64_t duration,
                                            bool sync) {
    return MP4WriteSampleParts(m_file, m_track, parts, count, duration, 0, sync);
}

bool AvcSampleOutput::WriteAvcSampleParts(const MP4SamplePart* parts, uint32_t count, uint32_t length,
                                          uint64_t duration, bool sync) {
    std::vector<uint8_t> joined;
    try {
        joined.reserve(length);
        for (uint32_t i = 0; i < count; ++i)
            joined.insert(joined.end(), parts[i].bytes, parts[i].bytes + parts[i].numBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return WriteAvcSample(joined.data(), length, duration, sync);
}

void AvcSampleAssembler::FreeBuffer() {
    std::free(m_buffer);
    m_buffer = nullptr;
    m_bufferCapacity = 0;
}

void AvcSampleAssembler::Reset() {
    // A pause time not used by this recording's last sample would end the next recording's
    // first sample at a time before it began.
    m_pendingEndTime = 0;
    m_written = false;
    m_paused = false;
    m_spansPause = false;
    m_sampleTime = 0;
    m_nominalSize = 0;
    DiscardSample();
    m_complete = false;
    m_spsStored = false;
    m_ppsStored = false;
    FreeBuffer();
}

void AvcSampleAssembler::HoldParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length) {
    if (nalType == kNalSps) {
        m_ready = true;
        if (!m_spsStored && m_output.SampleTrack() != 0) {
            m_output.StoreParameterSet(nalType, nal, length);
            m_spsStored = true;
        }
    } else if (nalType == kNalPps) {
        if (!m_ppsStored && m_output.SampleTrack() != 0) {
            m_output.StoreParameterSet(nalType, nal, length);
            m_ppsStored = true;
        }
    }
}

void AvcSampleAssembler::Pause(uint32_t pauseTime) {
    m_ready = false;
    if (m_pendingEndTime == 0) m_pendingEndTime = pauseTime;
    if (!m_paused) m_pauseTick = pauseTime;
    m_paused = true;
    WritePending(pauseTime);
    m_spansPause = m_written;
}

void AvcSampleAssembler::LastThroughPause(uint32_t timestamp, uint32_t arrivalMs) {
    // On the stream's own clock, as every other sample's duration; a return stamped no later
    // than the written end (or before the picture) leaves it as it is.
    const uint32_t span = timestamp - m_writtenTime;
    if (span <= m_writtenDuration || span > 0x7FFFFFFFu) return;
    // A stream's clock that jumped while it was away must not make its last picture show for
    // hours: the pause lasts at most as long as the tick clock saw it last, and some jitter.
    uint32_t paused = arrivalMs - m_pauseTick;
    if (paused > 0x7FFFFFFFu) paused = 0;
    const uint64_t limit = uint64_t{m_writtenDuration} + paused + kPauseClockSlackMs;
    uint64_t duration = span;
    if (duration > limit) {
        MC_TRACE(TRACE_LEVEL_WARNING,
                 "CMediaConverter::_putVideoSample(), the stream's timestamps say it paused longer "
                 "than it did, span="
                     << span << ", paused=" << paused << ", capped to " << limit
                     << ", m_videoTrackId=" << m_output.SampleTrack() << " this=" << m_tracer);
        duration = limit;
    }
    if (m_output.SetLastSampleDuration(duration)) m_writtenDuration = static_cast<uint32_t>(duration);
}

bool AvcSampleAssembler::Put(const uint8_t* nal, uint32_t length, uint32_t timestamp, bool endOfAccessUnit,
                             uint32_t nominalSize, uint32_t arrivalMs, CCmDataBlock* owner) {
    const uint8_t nalType = NalTypeOf(nal, length);
    HoldParameterSet(nalType, nal, length);
    if (m_output.SampleTrack() == 0 || !m_ready) return false;
    if (m_paused) {
        m_paused = false;
        // A pause time no sample took was meant for an access unit the pause cut short, which
        // the SPS that ends the pause has just discarded: it must not end the next one.
        m_pendingEndTime = 0;
        if (m_spansPause) LastThroughPause(timestamp, arrivalMs);
        m_spansPause = false;
    }
    WritePending(timestamp);
    if (nalType != kNalSei && !Append(nal, length, nominalSize, nalType == kNalSps, owner)) ++m_droppedNals;
    // A keyframe stays a sync sample whichever NAL unit ends it (an SEI may).
    if (nalType == kNalIdr) m_sync = true;
    m_complete = endOfAccessUnit;
    if (m_complete) m_sampleTime = timestamp;
    return true;
}

bool AvcSampleAssembler::WritePending(uint32_t timestamp) {
    if (m_output.SampleTrack() == 0 || !m_complete) return false;
    if (m_pendingEndTime != 0) {
        timestamp = m_pendingEndTime;
        m_pendingEndTime = 0;
    }
    uint32_t duration = timestamp - m_sampleTime;  // a timestamp that went back wraps
    if (duration > 500000) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::WriteSample(), wrong duration="
                                        << duration << ", uTimestamp=" << timestamp
                                        << ", m_lastTimeStamp=" << m_sampleTime << ", uLength=" << m_samplePos
                                        << ", m_videoTrackId=" << m_output.SampleTrack() << ", m_bSyncNal=" << m_sync
                                        << " this=" << m_tracer);
        duration = 1;
    }
    m_complete = false;
    m_writtenTime = m_sampleTime;
    m_writtenDuration = duration;
    m_written = Write(duration);
    return m_written;
}

bool AvcSampleAssembler::WriteLast(uint32_t now) {
    if (m_complete && m_pendingEndTime == 0 && static_cast<int32_t>(now - m_sampleTime) <= 0)
        now = m_sampleTime + (m_writtenDuration != 0 ? m_writtenDuration : 1);
    return WritePending(now);
}

void AvcSampleAssembler::Gather(const uint8_t* nal, uint32_t length, uint32_t nominalSize) {
    const uint8_t nalType = NalTypeOf(nal, length);
    HoldParameterSet(nalType, nal, length);
    if (nalType != kNalSei && !Append(nal, length, nominalSize, nalType == kNalSps, nullptr)) ++m_droppedNals;
    if (nalType == kNalIdr) m_sync = true;
}

bool AvcSampleAssembler::WriteGathered(uint64_t duration) { return Write(duration); }

void AvcSampleAssembler::DiscardGathered() { DiscardSample(); }

void AvcSampleAssembler::DiscardSample() {
    m_droppedNals += m_sampleNals;
    ClearSample();
}

void AvcSampleAssembler::ClearSample() {
    m_samplePos = 0;
    m_sampleNals = 0;
    m_sync = false;
    m_borrowed.clear();
    m_owners.clear();
}

bool AvcSampleAssembler::Write(uint64_t duration) {
    bool written = false;
    if (m_borrowed.empty()) {
        written = m_output.WriteAvcSample(SampleBytes(), m_samplePos, duration, m_sync);
    } else {
        // The buffer's bytes between the borrowed units (their lengths, copied units), and the
        // borrowed units themselves; Borrow made room for every part.
        m_parts.clear();
        uint32_t pos = 0;
        for (const Borrowed& b : m_borrowed) {
            if (b.offset > pos) m_parts.push_back({m_buffer + pos, b.offset - pos});
            m_parts.push_back({b.bytes, b.length});
            pos = b.offset + b.length;
        }
        if (m_samplePos > pos) m_parts.push_back({m_buffer + pos, m_samplePos - pos});
        written = m_output.WriteAvcSampleParts(m_parts.data(), static_cast<uint32_t>(m_parts.size()), m_samplePos,
                                               duration, m_sync);
    }
    ClearSample();
    return written;
}

bool AvcSampleAssembler::Borrow(const uint8_t* nal, uint32_t length, CCmDataBlock* owner) {
    try {
        // Each borrowed unit adds at most two parts: the bytes before it and itself.
        const size_t parts = 2 * (m_borrowed.size() + 1) + 1;
        if (m_parts.capacity() < parts) m_parts.reserve(std::max(parts, 2 * m_parts.capacity()));
        // The block is held before its bytes are listed, so no listed byte is ever unheld.
        if (m_owners.empty() || m_owners.back().get() != owner) m_owners.emplace_back(owner);
        m_borrowed.push_back({m_samplePos + 4, nal, length});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool AvcSampleAssembler::Append(const uint8_t* data, uint32_t length, uint32_t size, bool isSps, CCmDataBlock* owner) {
    if (size == 0 || length == 0 || !data) return false;
    // A buffer that could not be had is asked for again, or the stream would stay silent.
    if (size != m_nominalSize || !m_buffer) {
        if (m_buffer && m_samplePos > 0) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), w/h changed in one sample, m_samplePos="
                                            << m_samplePos << ", m_maxSampleLength=" << m_nominalSize
                                            << ", max_sample_len=" << size << ", to_write=" << length
                                            << ", bSPS=" << isSps << " this=" << m_tracer);
        }
        FreeBuffer();
        DiscardSample();
        // A garbage picture size must not reserve more than one access unit may ever hold.
        const uint32_t initial = size < kMaxAccessUnitBytes ? size : kMaxAccessUnitBytes;
        m_buffer = static_cast<uint8_t*>(std::malloc(initial));
        if (m_buffer) {
            m_bufferCapacity = initial;
        } else {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), out of memory, max_sample_len="
                                            << size << " this=" << m_tracer);
        }
        m_nominalSize = size;
    }
    if (isSps && m_samplePos > 0) {
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_putVideoSample(), clear old nal if feed sps, m_samplePos="
                                          << m_samplePos << ", m_maxSampleLength=" << m_nominalSize
                                          << ", max_sample_len=" << size << ", to_write=" << length
                                          << " this=" << m_tracer);
        DiscardSample();
    }
    if (!m_buffer) return false;

    // A sample never fills its buffer to the last byte.
    const uint64_t needed = uint64_t{m_samplePos} + length + 4;
    if (needed >= m_bufferCapacity) {
        // A detailed keyframe easily passes the nominal size; losing it would break the
        // picture until the next keyframe, so the buffer grows up to a hard limit.
        if (needed >= kMaxAccessUnitBytes) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), sample exceeded, m_samplePos="
                                            << m_samplePos << ", m_maxSampleLength=" << m_bufferCapacity
                                            << ", to_write=" << length << " this=" << m_tracer);
            return false;
        }
        uint64_t grown = uint64_t{m_bufferCapacity} * 2;
        if (grown <= needed) grown = needed + 1;
        if (grown > kMaxAccessUnitBytes) grown = kMaxAccessUnitBytes;
        auto* bigger = static_cast<uint8_t*>(std::realloc(m_buffer, grown));
        if (!bigger) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), out of memory, m_samplePos="
                                            << m_samplePos << ", new_length=" << grown << ", to_write=" << length
                                            << " this=" << m_tracer);
            return false;
        }
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_putVideoSample(), sample buffer grown, m_samplePos="
                                          << m_samplePos << ", m_maxSampleLength=" << m_bufferCapacity
                                          << ", new_length=" << grown << ", to_write=" << length
                                          << " this=" << m_tracer);
        m_buffer = bigger;
        m_bufferCapacity = static_cast<uint32_t>(grown);
    }
    uint8_t* out = m_buffer + m_samplePos;
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    if (!owner || !Borrow(data, length, owner)) std::memcpy(out + 4, data, length);
    m_samplePos += length + 4;
    ++m_sampleNals;
    return true;
}

}  // namespace vyr
