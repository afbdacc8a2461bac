// Construction, destruction, reference counting and interface lookup.
#include "media_converter.h"

#include <cstring>

#include "diagnostics.h"

namespace vyr {

CMediaConverter::CMediaConverter(IConvertSink* sink) : m_sink(sink) {
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::CMediaConverter, sink=" << static_cast<const void*>(sink) << " this=" << this);
    // The container's log level and callback are process-wide; every object sets the same.
    MP4LogSetLevel(MP4_LOG_INFO);
    MP4SetLogCallback(Mp4LogCallback);
}

CMediaConverter::~CMediaConverter() {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::~CMediaConverter"
                                   << " this=" << this);
    Close();
}

uint32_t CMediaConverter::AddReference() { return CVyrUnknownImpl::AddReference(); }

uint32_t CMediaConverter::ReleaseReference() { return CVyrUnknownImpl::ReleaseReference(); }

uint32_t CMediaConverter::GetReference() { return CVyrUnknownImpl::GetReference(); }

int32_t CMediaConverter::QueryInterface(const _tagUUID& iid, void** ppv) {
    if (!ppv) return RC_NULL_OUT_POINTER;
    if (std::memcmp(&iid, &IID_IVyrUnknown, sizeof(_tagUUID)) == 0) {
        // The record interface stands for the object's IVyrUnknown.
        *ppv = static_cast<IVyrUnknown*>(static_cast<IVyrMediaRecord*>(this));
        AddReference();
        return RC_OK;
    }
    *ppv = nullptr;
    return RC_NO_INTERFACE;
}

}  // namespace vyr
