#include "mp3_track_encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "diagnostics.h"
#include "mp3_silence.h"

namespace vyr {

namespace {

constexpr int kMp3BufferSize = 147456;
// Samples handed to LAME per call: its output for them always fits kMp3BufferSize
// (at most 1.25 x samples + 7200 bytes).
constexpr uint32_t kEncodeChunk = 16384;
// The MDCT delay of an MP3 decoder, in front of the encoder's own delay.
constexpr uint32_t kMp3DecoderDelay = 529;

}  // namespace

CMp3TrackEncoder::~CMp3TrackEncoder() {
    if (m_pLame) lame_close(m_pLame);
}

void CMp3TrackEncoder::CreateTrack(AudioTrackOutput& track, const AudioSampleFormat& format, uint32_t) {
    m_track = &track;
    if (m_pLame) {
        // The encoder is there and only the track failed before: try the track again.
        track.id = MP4AddAudioTrack(track.file, static_cast<uint32_t>(lame_get_out_samplerate(m_pLame)), m_frameSamples,
                                    MP4_MP3_AUDIO_TYPE);
        return;
    }
    m_pLame = lame_init();
    if (!m_pLame) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::checkAudioDuration(), lame_init failed"
                                        << " this=" << this);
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
    m_carry = 0;
    // Each sample is one whole MP3 frame, so the track's rate is the one the frames carry
    // (the encoder resamples rates that MP3 does not have).
    const int rate = lame_get_out_samplerate(m_pLame);
    m_frameSamples = Mp3SamplesPerFrame(rate);
    track.id = MP4AddAudioTrack(track.file, static_cast<uint32_t>(rate), m_frameSamples, MP4_MP3_AUDIO_TYPE);
}

uint32_t CMp3TrackEncoder::PrimingSamples() const {
    if (!m_pLame) return 0;
    const int delay = lame_get_encoder_delay(m_pLame);
    return (delay > 0 ? static_cast<uint32_t>(delay) : 0u) + kMp3DecoderDelay;
}

uint32_t CMp3TrackEncoder::NominalGapFrames(uint32_t gapMs, const AudioSampleFormat&, uint32_t frameSamples) const {
    // In mixed frames, at the encoder's input rate.
    const int rate = m_pLame ? lame_get_in_samplerate(m_pLame) : 0;
    if (frameSamples == 0 || rate <= 0) return 0;
    return static_cast<uint32_t>(static_cast<float>(gapMs) /
                                 (static_cast<float>(frameSamples) * 1000.0f / static_cast<float>(rate)));
}

void CMp3TrackEncoder::Encode(const AudioSampleFormat&, const float* mix, uint32_t count) {
    if (mix) EncodeSamples(mix, count);
}

void CMp3TrackEncoder::FillGap(double seconds) {
    if (!m_pLame || !m_track || m_track->id == 0) return;
    const int rate = lame_get_in_samplerate(m_pLame);
    if (rate <= 0) return;
    const double due = seconds * rate + m_carry;
    const double count = due > 0 ? std::floor(due + 0.5) : 0;
    m_carry = due - count;
    // Silence through the running encoder, so that the track stays one MP3 stream.
    static const std::vector<float> kSilence(kEncodeChunk, 0.0f);
    for (double left = count; left > 0;) {
        const auto n = static_cast<uint32_t>(std::min<double>(left, kEncodeChunk));
        EncodeSamples(kSilence.data(), n);
        left -= n;
    }
}

void CMp3TrackEncoder::EncodeSamples(const float* samples, uint32_t count) {
    if (!m_pLame || !samples) return;
    uint8_t buffer[kMp3BufferSize];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kEncodeChunk);
        const int bytes = lame_encode_buffer_ieee_float(m_pLame, samples + done, samples + done, static_cast<int>(n),
                                                        buffer, kMp3BufferSize);
        done += n;
        if (bytes <= 0) continue;
        if (!Append(buffer, bytes)) break;
    }
    WriteFrames();
}

bool CMp3TrackEncoder::Append(const uint8_t* bytes, int length) {
    try {
        m_pending.insert(m_pending.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMp3TrackEncoder out of memory, encoded audio dropped"
                                        << " this=" << this);
        return false;
    }
    return true;
}

// Writes every whole MP3 frame of the encoder's output as one sample; the rest waits.
void CMp3TrackEncoder::WriteFrames() {
    size_t pos = 0;
    while (pos < m_pending.size()) {
        const uint32_t length = Mp3FrameLength(m_pending.data() + pos, m_pending.size() - pos);
        if (length == 0) {
            ++pos;  // not at a frame header: resynchronise
            continue;
        }
        if (pos + length > m_pending.size()) break;
        if (m_track) m_track->Write(m_pending.data() + pos, length, m_frameSamples, m_frameSamples);
        pos += length;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(pos));
}

void CMp3TrackEncoder::Finish() {
    if (m_pLame) {
        uint8_t buffer[kMp3BufferSize];
        const int n = lame_encode_flush(m_pLame, buffer, kMp3BufferSize);
        if (n > 0) Append(buffer, n);
        WriteFrames();
        lame_close(m_pLame);
        m_pLame = nullptr;
    }
    m_pending.clear();
    m_track = nullptr;
    m_carry = 0;
}

}  // namespace vyr
