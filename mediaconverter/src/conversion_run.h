#ifndef MEDIACONVERTER_CONVERSION_RUN_H
#define MEDIACONVERTER_CONVERSION_RUN_H

#include <cstdint>
#include <vector>

#include "conversion_timeline.h"
#include "mp4file/mp4file.h"
#include "video_stream_state.h"
#include "zel_transcoder.h"

namespace vyr {

// Source track types, in priority order; the same numbering as the recorded streams.
inline constexpr int TRACK_TYPE_COUNT = 6;
inline constexpr int kNoTrackType = 6;

// Reports the progress of a run in steps of at least five points.
class ConversionProgress {
public:
    explicit ConversionProgress(uint64_t total) : m_total(total) {}
    // Adds the duration of one shown sample; true (with the percent) when the host should hear it.
    enum class Step { kNone, kReport, kBeyondTotal };
    Step Add(uint64_t duration, float* percent);
    uint64_t Accumulated() const { return m_accumulated; }
    uint64_t Total() const { return m_total; }

private:
    uint64_t m_total;
    uint64_t m_accumulated = 0;
    float m_lastReported = 0.0f;
};

// One conversion run: the source and destination, every source track on one time axis, what
// has been fed to the transcoder, the converted track being written and the progress. It lives
// on the worker thread for the length of one _processConvert.
struct ConversionRun {
    explicit ConversionRun(const void* tracer) : output(tracer) {}

    MP4FileHandle source = nullptr;
    MP4FileHandle destination = nullptr;
    MP4TrackId tracks[TRACK_TYPE_COUNT] = {};
    MP4TrackId convertedTrack = 0;
    TrackTimeline timelines[TRACK_TYPE_COUNT];
    MP4TrackId audioTrack = 0;
    TrackTimeline audio;
    // No inserted span (black start, leading silence) lasts longer than this: what the file
    // holds, never more than its stated duration.
    uint64_t longestGap = 0;

    IZelTranscoder* transcoder = nullptr;
    uint32_t lastFedSample[TRACK_TYPE_COUNT] = {};
    bool parameterSetsFed[TRACK_TYPE_COUNT] = {};  // the avcC's, ahead of the input's first sample
    std::vector<uint8_t> aheadScratch;             // the sample handed over to decode ahead
    MP4SampleId lastPushedSample[TRACK_TYPE_COUNT] = {};
    MP4SampleId handedAheadUpTo[TRACK_TYPE_COUNT] = {};  // the last sample handed over after it; 0: none
    OutputLayout layout{kNoTrackType, kNoTrackType};

    VideoStreamState output;    // the converted track, as the transcoder's output fills it
    uint32_t lastRendered = 0;  // stream time of the last picture asked for; 0: none yet

    // Absolute times reach the transcoder and the converted track relative to this origin, so
    // that their 32-bit millisecond timestamps never wrap inside a recording. Fixed once, just
    // before the first time anything is pushed or rendered, so that no stream time is 0.
    void FixOrigin(uint64_t base) {
        if (m_originSet) return;
        m_origin = base - 1;
        m_originSet = true;
    }
    uint64_t Origin() const { return m_origin; }
    uint32_t StreamTime(uint64_t absolute) const { return static_cast<uint32_t>(absolute - m_origin); }

    // Where the audio's sound begins on the axis.
    uint64_t AudioStart() const { return audio.PresentedStart(); }
    // The tracks were placed by the source's edit lists, to the millisecond.
    bool placedByEdits = false;

private:
    uint64_t m_origin = 0;
    bool m_originSet = false;
};

// Companion of a selected type: the received camera beside sharing, the sent camera beside the
// received one; none for the sent camera.
inline int CompanionType(int type) {
    if (type >= 0 && type <= 3) return 4;
    if (type == 4) return 5;
    return kNoTrackType;
}

// Places every loaded track of the run on the shared axis. A source whose tracks carry edit
// lists is placed by them: each track's media where its edits put it on the movie's timeline,
// to the millisecond. Older sources carry none: each track's first sample is at the whole
// second of its creation time. A track further from the others than the longest of them lasts
// (and an hour) is not believed and starts with the others. tracer is the address shown in
// trace lines.
void PlaceTracks(ConversionRun& run, const void* tracer);

// Makes the transcoder engine of each conversion run; tests put a recording fake here.
using TranscoderEngineFactory = int (*)(IZelTranscoderEngine** out);
extern TranscoderEngineFactory g_conversionEngineFactory;

// Height of a resolution code of the conversion.
uint16_t heightForResolution(int code);

}  // namespace vyr

#endif
