// Recording of data samples into the two data tracks.
#include "media_converter.h"

namespace vyr {

int CMediaConverter::_putDataSample(uint32_t, CCmDataBlock*, const DataSampleSize*, int) {
    if (!m_mp4File) return -1;
    return 0;
}

}  // namespace vyr
