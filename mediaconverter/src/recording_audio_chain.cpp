#include "recording_audio_chain.h"

#include "diagnostics.h"

namespace vyr {

namespace {

// The most silence one gap may put into the track. A meeting whose audio really stops and
// comes back (a hold, a reconnect) pauses for seconds to minutes; a gap beyond this is a
// clock that jumped, and filling it would add that much silence (and, for MP3, as much
// encoding work on the worker) to the recording.
constexpr uint32_t kMaxGapFillMs = 10 * 60 * 1000;

}  // namespace

bool CRecordingAudioChain::Open(MP4FileHandle file, ITrackStartNotes* starts) {
    m_track = AudioTrackOutput{};
    m_track.file = file;
    m_starts = starts;
    m_firstArrivalKnown = false;
    m_startNoted = false;
    const bool aac = m_aac.Init();
    m_encoder = aac ? static_cast<IAudioTrackEncoder*>(&m_aac) : &m_mp3;
    return aac;
}

void CRecordingAudioChain::Put(uint32_t timestamp, uint32_t arrivalMs, const uint8_t* samples, uint32_t length,
                               int index, const AudioSampleFormat& format) {
    if (!m_firstArrivalKnown && index >= 0 && static_cast<uint32_t>(index) < m_mixer.MaxMixCount() &&
        CAudioMixQueue::IsSupportedFormat(format)) {
        m_firstArrivalKnown = true;
        m_firstArrivalMs = arrivalMs;
    }
    if (!m_mixer.audioMixProcess(timestamp, m_lastAudioTimeStamp.load(), samples, length, index, format)) return;
    m_lastMixFormat = format;
    RecordMix(timestamp, format);
}

void CRecordingAudioChain::RecordMix(uint32_t timestamp, const AudioSampleFormat& format) {
    const uint32_t lastMix = m_lastAudioTimeStamp.load();
    if (m_track.id == 0) {
        m_encoder->CreateTrack(m_track, format, m_mixer.Samples());
        if (m_track.id != 0) NoteTrackStart();
    }

    if (lastMix != 0 && timestamp > lastMix && timestamp - lastMix > 1000) FillGap(lastMix, timestamp, format);

    m_mixOutSampleNum += static_cast<int32_t>(m_mixer.Samples());
    m_lastAudioTimeStamp.store(timestamp);
    m_encoder->Encode(format, m_mixer.MixOut(), m_mixer.Samples());
}

// The track shows from the first sample encoded on: the encoder's priming before it is
// skipped by the track's edit, so that the audio plays when it was given.
void CRecordingAudioChain::NoteTrackStart() {
    if (m_startNoted) return;
    m_startNoted = true;
    const MP4Timestamp mediaStart = m_encoder->PrimingSamples();
    if (m_starts) {
        m_starts->NoteTrackStart(m_track.id, m_firstArrivalMs, mediaStart);
        return;
    }
    // Duration 0: the container gives the edit the rest of the track's media.
    MP4AddTrackEdit(m_track.file, m_track.id, MP4_INVALID_EDIT_ID, mediaStart, 0);
}

void CRecordingAudioChain::FillGap(uint32_t lastMix, uint32_t timestamp, const AudioSampleFormat& format) {
    const uint32_t gapMs = timestamp - lastMix;
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::checkAudioDuration() -- audio sample gap is more than 1s, "
             "m_lastAudioTimeStamp="
                 << lastMix << ", uTimestamp=" << timestamp << ", countSilent="
                 << m_encoder->NominalGapFrames(gapMs, format, m_mixer.Samples()) << " this=" << m_owner);
    uint32_t fillMs = gapMs;
    if (fillMs > kMaxGapFillMs) {
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::checkAudioDuration() -- audio sample gap of "
                                          << gapMs << " ms capped to " << kMaxGapFillMs << " ms of silence"
                                          << " this=" << m_owner);
        fillMs = kMaxGapFillMs;
    }
    // Both timestamps are arrivals of frames that completed a mix, so the previous mixed
    // frame's own length is part of the gap and is already in the track.
    const double frameSeconds =
        format.sampleRate > 0 ? static_cast<double>(m_mixer.Samples()) / format.sampleRate : 0.0;
    const double seconds = fillMs / 1000.0 - frameSeconds;
    if (seconds > 0) m_encoder->FillGap(seconds);
}

void CRecordingAudioChain::Close() {
    // Frames still queued were handed in before Close: they end the recording's audio.
    // A recording that never mixed a frame keeps having no audio track.
    if (m_track.id != 0) {
        while (m_mixer.MixQueued()) RecordMix(m_mixer.LastQueuedTimeStamp(), m_lastMixFormat);
    }
    m_mixer.Release();
    m_encoder->Finish();
    m_lastAudioTimeStamp = 0;
    m_track = AudioTrackOutput{};
}

}  // namespace vyr
