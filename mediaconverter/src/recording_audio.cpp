// Recording of audio: frames of up to three inputs are mixed, the mix is encoded to AAC
// (MP3 when no AAC encoder is available) into the recording's one audio track, and gaps
// longer than a second are filled with silence of the track's codec.
#include <lame/lame.h>

#include "aac_silent_frame.h"
#include "diagnostics.h"
#include "media_converter.h"
#include "mp3_silence.h"

namespace vyr {

namespace {

constexpr int kMp3BufferSize = 147456;

CTraceThinner g_needResampleThinner;

}  // namespace

int CMediaConverter::_putAudioSample(uint32_t timestamp, CCmDataBlock* block, const AudioSampleFormat* format,
                                     int index) {
    if (!m_mp4File) return -1;
    if (m_lAudioTimeStamp == 0) {
        m_lAudioTimeStamp = timestamp;
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::PutAudioSample, m_lAudioTimeStamp start = " << timestamp
                                                                                                 << " this=" << this);
    }
    const uint32_t length = static_cast<uint32_t>(block->GetLength());
    const uint32_t nsamples = CAudioMixQueue::FrameSamples(length, *format);
    if (m_mixer.Samples() != 0 && nsamples != m_mixer.Samples()) {
        if (g_needResampleThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putAudioSample(), need resample, nsamples="
                                            << nsamples << ", m_nSamples=" << m_mixer.Samples() << ", this=" << this);
        return -1;
    }
    // Only frames the mixer can take count as local audio handed in.
    if (index == 0 && nsamples != 0 && CAudioMixQueue::IsSupportedFormat(*format))
        m_mixInSampleNum += static_cast<int32_t>(nsamples);
    return checkAudioDuration(timestamp, block->GetBasePtr(), length, index, *format);
}

int CMediaConverter::checkAudioDuration(uint32_t timestamp, const uint8_t* samples, uint32_t length, int index,
                                        const AudioSampleFormat& format) {
    if (!m_mixer.audioMixProcess(timestamp, m_lastAudioTimeStamp.load(), samples, length, index, format)) return 0;
    m_lastMixFormat = format;
    RecordMixedFrame(timestamp, format);
    return 0;
}

// The mixed frame that the frame arriving at `timestamp` completed: into the track, after
// the silence of a gap since the previous one.
void CMediaConverter::RecordMixedFrame(uint32_t timestamp, const AudioSampleFormat& format) {
    const uint32_t lastMix = m_lastAudioTimeStamp.load();
    if (m_nAudioTrackId == 0) CreateAudioTrack(format);

    if (lastMix != 0 && timestamp > lastMix && timestamp - lastMix > 1000) WriteSilence(lastMix, timestamp, format);

    m_mixOutSampleNum += static_cast<int32_t>(m_mixer.Samples());
    m_lastAudioTimeStamp.store(timestamp);
    if (m_bAacEncoder)
        m_converter.EncodeFrame(format, m_mixer.MixOut(), m_mixer.Samples());
    else
        EncodeMp3(m_mixer.MixOut(), m_mixer.Samples());
}

void CMediaConverter::CreateAudioTrack(const AudioSampleFormat& format) {
    if (m_bAacEncoder) {
        const uint32_t rate = CMediaAudioConverterWin::TrackSampleRate(format.sampleRate);
        m_nAudioTrackId = MP4AddAudioTrack(m_mp4File, rate, 1024, MP4_MPEG4_AUDIO_TYPE);
        MP4SetAudioProfileLevel(m_mp4File, 2);
        const auto config = CMediaAudioConverterWin::TrackAudioSpecificConfig(rate);
        MP4SetTrackESConfiguration(m_mp4File, m_nAudioTrackId, config.data(), static_cast<uint32_t>(config.size()));
        return;
    }
    if (m_pLame) {
        // The encoder is there and only the track failed before: try the track again.
        m_nAudioTrackId = MP4AddAudioTrack(m_mp4File, static_cast<uint32_t>(lame_get_out_samplerate(m_pLame)),
                                           m_mp3FrameSamples, MP4_MP3_AUDIO_TYPE);
        return;
    }
    m_pLame = lame_init();
    if (!m_pLame) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::checkAudioDuration(), lame_init failed" << " this=" << this);
        return;
    }
    lame_set_errorf(m_pLame, LameErrorCallback);
    lame_set_msgf(m_pLame, LameMessageCallback);
    lame_set_in_samplerate(m_pLame, format.sampleRate);
    lame_set_VBR(m_pLame, vbr_mtrh);
    lame_set_mode(m_pLame, STEREO);
    lame_set_quality(m_pLame, 2);
    lame_set_bWriteVbrTag(m_pLame, 0);  // a tag frame would be a frame of no audio in the track
    if (lame_init_params(m_pLame) < 0) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::checkAudioDuration(), lame_init_params failed, sampleRate="
                                        << format.sampleRate << " this=" << this);
        lame_close(m_pLame);
        m_pLame = nullptr;
        return;
    }
    lame_print_config(m_pLame);
    // Each sample is one whole MP3 frame, so the track's rate is the one the frames carry
    // (the encoder resamples rates that MP3 does not have).
    const int rate = lame_get_out_samplerate(m_pLame);
    m_mp3FrameSamples = Mp3SamplesPerFrame(rate);
    m_nAudioTrackId = MP4AddAudioTrack(m_mp4File, static_cast<uint32_t>(rate), m_mp3FrameSamples, MP4_MP3_AUDIO_TYPE);
}

void CMediaConverter::WriteSilence(uint32_t lastMix, uint32_t timestamp, const AudioSampleFormat& format) {
    const uint32_t gapMs = timestamp - lastMix;
    auto traceGap = [&](uint32_t countSilent) {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::checkAudioDuration() -- audio sample gap is more than 1s, "
                                   "m_lastAudioTimeStamp="
                                       << lastMix << ", uTimestamp=" << timestamp << ", countSilent=" << countSilent
                                       << " this=" << this);
    };
    if (m_bAacEncoder) {
        // Counted in frames of the track, whose rate is 48000 when the input is resampled.
        const uint32_t trackRate = CMediaAudioConverterWin::TrackSampleRate(format.sampleRate);
        const uint32_t countSilent =
            static_cast<uint32_t>(static_cast<float>(gapMs) / (1024000.0f / static_cast<float>(trackRate)));
        traceGap(countSilent);
        if (countSilent <= 1) return;
        // What the encoder still holds belongs before the gap.
        m_converter.Drain();
        for (uint32_t i = 0; i + 1 < countSilent; ++i)
            MP4WriteSample(m_mp4File, m_nAudioTrackId, kAacSilentFrame, sizeof kAacSilentFrame, MP4_INVALID_DURATION, 0,
                           true);
        return;
    }
    if (!m_pLame) return;
    // MP3: silence through the same encoder, one mixed frame's worth at a time, so that the
    // track stays one MP3 stream.
    const uint32_t frameSamples = m_mixer.Samples();
    const int rate = lame_get_in_samplerate(m_pLame);
    if (frameSamples == 0 || rate <= 0) return;
    const uint32_t countSilent = static_cast<uint32_t>(static_cast<float>(gapMs) /
                                                       (static_cast<float>(frameSamples) * 1000.0f / static_cast<float>(rate)));
    traceGap(countSilent);
    if (countSilent <= 1) return;
    std::vector<float> silence(frameSamples, 0.0f);
    for (uint32_t i = 0; i + 1 < countSilent; ++i) EncodeMp3(silence.data(), frameSamples);
}

void CMediaConverter::EncodeMp3(const float* samples, uint32_t count) {
    if (!m_pLame || !samples) return;
    uint8_t buffer[kMp3BufferSize];
    const int n = lame_encode_buffer_ieee_float(m_pLame, samples, samples, static_cast<int>(count), buffer, kMp3BufferSize);
    if (n <= 0) return;
    m_mp3Pending.insert(m_mp3Pending.end(), buffer, buffer + n);
    WriteMp3Frames();
}

// Writes every whole MP3 frame of the encoder's output as one sample; the rest waits.
void CMediaConverter::WriteMp3Frames() {
    size_t pos = 0;
    while (pos < m_mp3Pending.size()) {
        const uint32_t length = Mp3FrameLength(m_mp3Pending.data() + pos, m_mp3Pending.size() - pos);
        if (length == 0) {
            ++pos;  // not at a frame header: resynchronise
            continue;
        }
        if (pos + length > m_mp3Pending.size()) break;
        MP4WriteSample(m_mp4File, m_nAudioTrackId, m_mp3Pending.data() + pos, length, m_mp3FrameSamples, 0, true);
        pos += length;
    }
    m_mp3Pending.erase(m_mp3Pending.begin(), m_mp3Pending.begin() + static_cast<long>(pos));
}

void CMediaConverter::WriteAudioFrame(const uint8_t* data, uint32_t length, uint32_t) {
    if (!m_mp4File || m_nAudioTrackId == 0) return;
    MP4WriteSample(m_mp4File, m_nAudioTrackId, data, length, MP4_INVALID_DURATION, 0, true);
}

// End of a recording, after the worker has stopped and while the file is still open.
void CMediaConverter::CloseAudio() {
    // Frames still queued were handed in before Close: they end the recording's audio.
    // A recording that never mixed a frame keeps having no audio track.
    if (m_nAudioTrackId != 0) {
        while (m_mixer.MixQueued()) RecordMixedFrame(m_mixer.LastQueuedTimeStamp(), m_lastMixFormat);
    }
    m_mixer.Release();
    if (m_bAacEncoder) {
        m_converter.Close();  // writes the frames the encoder still holds
    } else if (m_pLame) {
        uint8_t buffer[kMp3BufferSize];
        const int n = lame_encode_flush(m_pLame, buffer, kMp3BufferSize);
        if (n > 0) m_mp3Pending.insert(m_mp3Pending.end(), buffer, buffer + n);
        WriteMp3Frames();
        lame_close(m_pLame);
        m_pLame = nullptr;
    }
    m_mp3Pending.clear();
    m_lastAudioTimeStamp = 0;
    m_nAudioTrackId = 0;
}

int CMediaConverter::_setAudioMixCount(uint32_t count) {
    m_mixer.SetMixCount(count);
    return 0;
}

int32_t CMediaConverter::ResetAudioStream(bool pause) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::ResetAudioStream, pause=" << pause << " this=" << this);
    m_lastAudioTimeStamp.store(0);
    // Frames posted before the reset may still be waiting for the worker, and the next one
    // to complete a mix would set the reference again: clear it once more behind them.
    Post([this] {
        m_lastAudioTimeStamp.store(0);
        return 0;
    });
    return RC_OK;
}

}  // namespace vyr
