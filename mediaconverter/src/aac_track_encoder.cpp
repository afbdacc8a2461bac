#include "aac_track_encoder.h"

#include <cmath>

#include "aac_silent_frame.h"
#include "diagnostics.h"

namespace vyr {

void CAacTrackEncoder::CreateTrack(AudioTrackOutput& track, const AudioSampleFormat& format, uint32_t) {
    m_trackRate = CMediaAudioConverterWin::TrackSampleRate(format.sampleRate);
    track.id = MP4AddAudioTrack(track.file, m_trackRate, kAacFrameSamples, MP4_MPEG4_AUDIO_TYPE);
    MP4SetAudioProfileLevel(track.file, 2);
    const auto config = CMediaAudioConverterWin::TrackAudioSpecificConfig(m_trackRate);
    MP4SetTrackESConfiguration(track.file, track.id, config.data(), static_cast<uint32_t>(config.size()));
    m_track = &track;
    m_runStart = track.samplesWritten;
    m_runInputStart = m_converter.EncodedSamples();
    m_carry = 0;
}

uint32_t CAacTrackEncoder::NominalGapFrames(uint32_t gapMs, const AudioSampleFormat& format, uint32_t) const {
    // Counted in frames of the track, whose rate is 48000 when the input is resampled.
    const uint32_t trackRate = CMediaAudioConverterWin::TrackSampleRate(format.sampleRate);
    return static_cast<uint32_t>(static_cast<float>(gapMs) / (1024000.0f / static_cast<float>(trackRate)));
}

void CAacTrackEncoder::Encode(const AudioSampleFormat& format, const float* mix, uint32_t count) {
    m_converter.EncodeFrame(format, mix, count);
}

void CAacTrackEncoder::FillGap(double seconds) {
    if (!m_track || m_track->id == 0 || m_trackRate == 0) return;
    const double gap = seconds * m_trackRate;
    // Draining costs up to two frames (the last frame's padding and the next run's priming):
    // a gap shorter than that is owed to the next one instead.
    if (gap + m_carry < 2.0 * kAacFrameSamples) {
        m_carry += gap;
        return;
    }
    // What the encoder still holds belongs before the gap.
    m_converter.Drain();
    const uint64_t given = m_converter.EncodedSamples() - m_runInputStart;
    const double contentEnd = static_cast<double>(m_runStart + PrimingSamples() + given);
    const double target = contentEnd + m_carry + gap;
    // The restarted encoder puts its priming in front of the next sample.
    const double room = target - static_cast<double>(m_track->samplesWritten + PrimingSamples());
    const double frames = room > 0 ? std::floor(room / kAacFrameSamples + 0.5) : 0;
    for (double i = 0; i < frames; ++i)
        m_track->Write(kAacSilentFrame, sizeof kAacSilentFrame, MP4_INVALID_DURATION, kAacFrameSamples);
    m_runStart = m_track->samplesWritten;
    m_runInputStart = m_converter.EncodedSamples();
    m_carry = target - static_cast<double>(m_runStart + PrimingSamples());
    MC_TRACE(TRACE_LEVEL_DETAIL, "CAacTrackEncoder::FillGap, silentFrames="
                                     << static_cast<uint64_t>(frames) << ", carry=" << m_carry << " this=" << this);
}

void CAacTrackEncoder::Finish() {
    m_converter.Close();  // writes the frames the encoder still holds
    m_track = nullptr;
    m_carry = 0;
}

void CAacTrackEncoder::WriteAudioFrame(const uint8_t* data, uint32_t length, uint32_t samples) {
    if (m_track) m_track->Write(data, length, MP4_INVALID_DURATION, samples);
}

}  // namespace vyr
