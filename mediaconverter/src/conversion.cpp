// Conversion of a finished recording into a plain MP4, on the worker thread.
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

void CMediaConverter::EnableHWAcceleration(bool value) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::EnableHWAcceleration, value=" << value << " this=" << this);
    m_hwAcceleration.store(value);
}

int CMediaConverter::_processConvert(const std::string&, const std::string&, int, int) { return -1; }

}  // namespace vyr
