// Recording of data samples into the two data tracks.
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

CTraceThinner g_badDataIndexThinner;

}  // namespace

int CMediaConverter::_putDataSample(uint32_t timestamp, CCmDataBlock* block, const DataSampleSize* size, int index) {
    if (!m_recording.IsOpen()) return -1;
    if (index < 0 || index >= Recording::kDataTracks) {
        if (g_badDataIndexThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaConverter::_putDataSample(), invalid index, index=" << index << " this=" << this);
        // Counted here because the tracks' own drop counts, added at Close, cannot include a
        // sample that reached neither track. The 0 returned keeps a bad index from looking like
        // the -1 of a recording that is not open.
        m_queuedSamples.CountDropped(CQueuedSamples::kData);
        return 0;
    }
    m_recording.PutData(index, timestamp, block, *size);
    return 0;
}

}  // namespace vyr
