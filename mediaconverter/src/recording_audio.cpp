// Recording of audio: the component's routines check each frame and hand it to the
// recording's audio chain (mixer, encoder, track).
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

CTraceThinner g_needResampleThinner;

}  // namespace

int CMediaConverter::_putAudioSample(uint32_t timestamp, CCmDataBlock* block, const AudioSampleFormat* format,
                                     int index) {
    if (!m_recording.IsOpen()) return -1;
    if (m_lAudioTimeStamp == 0) {
        m_lAudioTimeStamp = timestamp;
        MC_TRACE(TRACE_LEVEL_INFO,
                 "CMediaConverter::PutAudioSample, m_lAudioTimeStamp start = " << timestamp << " this=" << this);
    }
    const uint32_t length = static_cast<uint32_t>(block->GetLength());
    const uint32_t nsamples = CAudioMixQueue::FrameSamples(length, *format);
    if (m_recording.Audio().FrameSamples() != 0 && nsamples != m_recording.Audio().FrameSamples()) {
        if (g_needResampleThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putAudioSample(), need resample, nsamples="
                                            << nsamples << ", m_nSamples=" << m_recording.Audio().FrameSamples()
                                            << ", this=" << this);
        m_queuedSamples.CountDropped(CQueuedSamples::kAudio);
        return -1;
    }
    // Only frames the mixer can take count as local audio handed in.
    if (index == 0 && nsamples != 0 && CAudioMixQueue::IsSupportedFormat(*format))
        m_recording.Audio().CountInput(nsamples);
    return checkAudioDuration(timestamp, block->GetBasePtr(), length, index, *format);
}

int CMediaConverter::checkAudioDuration(uint32_t timestamp, const uint8_t* samples, uint32_t length, int index,
                                        const AudioSampleFormat& format) {
    m_recording.Audio().Put(timestamp, m_recording.Arrival(), samples, length, index, format);
    return 0;
}

int CMediaConverter::_setAudioMixCount(uint32_t count) {
    m_recording.Audio().SetMixCount(count);
    return 0;
}

int32_t CMediaConverter::ResetAudioStream(bool pause) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::ResetAudioStream, pause=" << pause << " this=" << this);
    m_recording.Audio().ClearGapReference();
    // Frames posted before the reset may still be waiting for the worker, and the next one
    // to complete a mix would set the reference again: clear it once more behind them.
    Post([this] {
        m_recording.Audio().ClearGapReference();
        return 0;
    });
    return RC_OK;
}

}  // namespace vyr
