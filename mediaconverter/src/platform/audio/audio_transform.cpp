#include "audio_transform.h"

#include <new>

AudioResult CAudioMediaBuffer::Allocate(uint32_t maxLength) noexcept {
    try {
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
