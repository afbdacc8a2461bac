/*
 * Builds 16-bit PCM type descriptions and keeps the media buffer's length rule: the current length
 * stays within the maximum last granted.
 */
#include "audio_transform.h"

#include <new>

CAudioMediaType Pcm16MediaType(uint32_t rate, uint32_t channels, bool details) {
    CAudioMediaType type;
    type.majorType = AudioMajorType::Audio;
    type.subtype = AudioSubtype::Pcm;
    type.samplesPerSecond = rate;
    type.numChannels = channels;
    type.bitsPerSample = 16;
    if (details) {
        // For 48000 Hz stereo: 4 bytes per frame, 192000 bytes per second.
        type.blockAlignment = 2 * channels;
        type.avgBytesPerSecond = rate * type.blockAlignment;
        type.allSamplesIndependent = true;
    }
    return type;
}

AudioResult CAudioMediaBuffer::Allocate(uint32_t maxLength) noexcept {
    try {
        // Storage grows but does not shrink, so it may be larger than m_maxLength.
        if (m_bytes.size() < maxLength) m_bytes.resize(maxLength);
    } catch (const std::bad_alloc&) {
        m_maxLength = 0;
        m_currentLength = 0;
        return AT_E_OUT_OF_MEMORY;
    }
    m_maxLength = maxLength;
    m_currentLength = 0;
    return AT_S_OK;
}

AudioResult CAudioMediaBuffer::SetCurrentLength(uint32_t length) {
    if (length > m_maxLength) return AT_E_INVALID_ARG;
    m_currentLength = length;
    return AT_S_OK;
}
