// The conversion of a finished recording into a plain MP4 with one H.264 track that always
// shows the most relevant video, plus the audio. Runs on the worker thread.
#include <cstring>

#include "cm_func_tracer.h"
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

// Picks, picture by picture, the source video track to show, has the transcoder render it into one
// H.264 track, and then adds the audio. _processConvert loads a timeline per track, places them
// all on one time axis and loops: selection names a track and sample, rendering returns the time
// it was shown, and ConversionProgress turns that into reports to the sink. The steps share a
// ConversionRun on the stack, reachable through m_conversion while the tracks are converted.
// Timelines must be loaded before they are placed, and the time origin fixed before the first
// push.
TranscoderEngineFactory g_conversionEngineFactory = ZelCreateTranscoderEngine;

namespace {

// The first video track of that name, in track order; 0 when none.
MP4TrackId findVideoTrackByName(MP4FileHandle file, uint32_t videoTracks, const char* wanted) {
    for (uint32_t i = 0; i < videoTracks; ++i) {
        MP4TrackId id = MP4FindTrackId(file, static_cast<uint16_t>(i), MP4_VIDEO_TRACK_TYPE, 0);
        char* name = nullptr;
        // An id of 0 stops the test before the name is asked for, so an index without a track
        // counts as no match.
        bool found = id && MP4GetTrackName(file, id, &name) && name && std::strcmp(name, wanted) == 0;
        // Freed before the return, so a match releases the name just as a mismatch does.
        MP4Free(name);
        if (found) return id;
    }
    return 0;
}

}  // namespace

void CMediaConverter::EnableHWAcceleration(bool value) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::EnableHWAcceleration, value=" << value << " this=" << this);
    // _processConvert loads this once, before Configure; a change after that does not reach the
    // transcoder already set up.
    m_hwAcceleration.store(value);
}

ConversionProgress::Step ConversionProgress::Add(uint64_t duration, float* percent) {
    m_accumulated += duration;
    // Also catches a total of 0, which would otherwise be the divisor below. The percent is left
    // unset here, so callers may use it only with kReport.
    if (m_accumulated >= m_total) return Step::kBeyondTotal;
    *percent = static_cast<float>(static_cast<double>(m_accumulated) * 100.0 / static_cast<double>(m_total));
    // Measured from the last report, not from multiples of five. With a total of 10000 and samples
    // of 400, 4% is silent, 8% is reported, 12% is silent and 16% is reported.
    if (*percent - m_lastReported < 5.0f) return Step::kNone;
    m_lastReported = *percent;
    return Step::kReport;
}

int CMediaConverter::_processConvert(const std::string& srcFile, const std::string& dstFile, int minR, int maxR) {
    char tracerText[128];
    CCmTextFormator tracerLine(tracerText, sizeof tracerText);
    tracerLine << "CMediaConverter::_processConvert"
               << " this=" << this;
    CCmUtilFuncTracer tracer(kTraceModule, tracerText);

    ConversionRun run(this);
    run.source = MP4Read(srcFile.c_str());
    if (!run.source) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_processConvert(), srcFile invalid"
                                        << " this=" << this);
        if (m_sink) m_sink->OnError(RC_NULL_POINTER);
        return -1;
    }
    run.destination = MP4Create(dstFile.c_str(), 0);
    if (!run.destination) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_processConvert(), dstFile invalid"
                                        << " this=" << this);
        // The run holds bare handles, so a return from here on has to close the source itself.
        MP4Close(run.source, 0);
        if (m_sink) m_sink->OnError(RC_NULL_POINTER);
        return -1;
    }
    // One tick per millisecond, the unit the timelines and stream times use.
    MP4SetTimeScale(run.destination, 1000);

    run.audioTrack = MP4FindTrackId(run.source, 0, MP4_AUDIO_TRACK_TYPE, 0);
    // The result can be ignored: a failed load leaves the timeline with no samples, and
    // PlaceTracks passes over empty ones.
    if (run.audioTrack) LoadTimeline(run, run.audio, run.audioTrack);

    const uint32_t videoTracks = MP4GetNumberOfTracks(run.source, MP4_VIDEO_TRACK_TYPE, 0);
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::_processConvert(), video streams = " << videoTracks << " this=" << this);
    for (int type = 0; type < TRACK_TYPE_COUNT && videoTracks > 0; ++type) {
        const MP4TrackId track = findVideoTrackByName(run.source, videoTracks, kVideoTrackNames[type]);
        // A track that cannot be loaded leaves its entry at 0, so its type gets no input format
        // below.
        if (track && LoadTimeline(run, run.timelines[type], track)) run.tracks[type] = track;
    }
    PlaceTracks(run, this);
    const uint64_t audioStartTime = run.AudioStart();
    uint64_t videoStartTime = kNoTime;

    // Points at a local, so it must be cleared before this method returns.
    m_conversion = &run;
    IZelTranscoderEngine* engine = nullptr;
    if (videoTracks > 0) {
        TranscoderSettings settings{};
        run.convertedTrack = addConvertedVideoTrack(run, minR, maxR, &settings);
        // Without a converted track only the video is skipped; the audio is still converted below.
        if (!run.convertedTrack) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::_processConvert(), no video"
                                           << " this=" << this);
        } else {
            run.output.outputFile = run.destination;
            run.output.m_videoTrackId = run.convertedTrack;
            g_conversionEngineFactory(&engine);
            if (engine) engine->CreateTranscoder(&run.transcoder);
            if (run.transcoder) {
                if (m_hwAcceleration.load()) {
                    const uint8_t on = 1;
                    run.transcoder->SetOption(OPTION_HW_ACCELERATION, &on);
                }
                const int32_t zero = 0;
                run.transcoder->SetOption(OPTION_3, &zero);
                run.transcoder->Configure(&settings, this);
                for (int type = 0; type < TRACK_TYPE_COUNT; ++type)
                    if (run.tracks[type]) run.transcoder->SetInputFormat(type, FORMAT_H264);
            }

            // The movie's duration in milliseconds, matching the durations added in the loop.
            ConversionProgress progress(TicksToMs(MP4GetDuration(run.source), MP4GetTimeScale(run.source)));
            int selectedType = kNoTrackType;
            MP4SampleId sampleId = 1;
            // A destination that failed a write (a full disk) ends the run: nothing later can
            // make the file whole.
            while (!m_abortConvert.load() && MP4GetFileError(run.destination) == 0) {
                // What would come next if the selection stayed put. The call below overwrites both
                // variables, and comparing them with these copies reveals a switch.
                const int heldType = selectedType;
                const MP4SampleId heldNext = sampleId;
                const MP4TrackId track = getBestVideoTrackBySampleId(run, &selectedType, &sampleId);
                if (!track) break;
                // A switch names the new input's next picture; the pictures of the meeting up
                // to its start come first.
                if (run.lastRendered != 0 && (selectedType != heldType || sampleId != heldNext))
                    ShowUntilSwitch(run, heldType, heldNext, selectedType, sampleId);
                // Set only after ShowUntilSwitch, which is called with the old main input still in
                // the layout.
                run.layout.mainInput = selectedType;
                const uint64_t t = run.timelines[selectedType].Time(sampleId);
                releaseHiddenInputs(run, t);
                if (run.lastRendered == 0) {
                    videoStartTime = t;
                    // With audio from 5000 and the first picture at 7000, black fills the two
                    // seconds between. The origin becomes 4999, so the black starts at stream time
                    // 1 and the picture at 2001; 0 stays free to mean nothing rendered yet.
                    const bool black = audioStartTime != kNoTime && t > audioStartTime;
                    // Fixed before the first push, so that every timestamp the transcoder sees
                    // is on the one axis, starting at the black start when there is one.
                    run.FixOrigin(black ? audioStartTime : t);
                    if (black) processBlackSample(run, selectedType, t, audioStartTime);
                }
                const uint64_t d = RenderSelectedSample(run, selectedType, sampleId, t);
                // An implausible duration is only logged and kept out of the progress; the run
                // goes on. 500000 ms still counts, 500001 does not.
                if (d == kNoTime || d >= (uint64_t{1} << 32) || d > 500000) {
                    MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_processConvert(), invalid duration="
                                                    << d << ", sampleId=" << sampleId
                                                    << ", selectedType=" << selectedType << " this=" << this);
                } else {
                    float percent = 0.0f;
                    switch (progress.Add(d, &percent)) {
                        case ConversionProgress::Step::kReport:
                            if (m_sink) m_sink->OnProgress(percent);
                            break;
                        case ConversionProgress::Step::kBeyondTotal:
                            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_processConvert(), duration wrong, current="
                                                              << progress.Accumulated()
                                                              << ", total=" << progress.Total()
                                                              << ", sampleDuration=" << d << " this=" << this);
                            break;
                        case ConversionProgress::Step::kNone:
                            break;
                    }
                }
                // Advances after an invalid duration too, so one bad sample cannot hold up the
                // loop.
                ++sampleId;
            }
            // The transcoder goes before the engine that made it, both while m_conversion is still
            // set.
            if (run.transcoder) run.transcoder->Dispose();
            if (engine) engine->Dispose();
        }
    }

    // Runs without video as well; videoStartTime is then still kNoTime.
    convertAudio(run, audioStartTime, videoStartTime);
    m_conversion = nullptr;
    // The output state holds the destination handle, so it is reset before that file is closed.
    run.output.Reset();
    MP4Close(run.source, 0);
    if (const int writeError = MP4CloseWithError(run.destination, 0)) {
        // The output lacks what failed to get out, its index perhaps: the host hears it as an
        // error, never as a finished run.
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaConverter::_processConvert(), write failed: " << std::strerror(writeError) << " this=" << this);
        if (m_sink) m_sink->OnError(RC_WRITE_FAILED);
        return -1;
    }
    // Sent separately because the loop reports nothing once the total is reached.
    if (m_sink) m_sink->OnProgress(100.0f);
    return 0;
}

bool CMediaConverter::LoadTimeline(ConversionRun& run, TrackTimeline& timeline, MP4TrackId track) {
    if (!timeline.Load(run.source, track)) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaConverter::_processConvert(), track unreadable, track=" << track << " this=" << this);
        return false;
    }
    // A shortened track is still used: with 1000 samples listed and 800 readable, the 800 are
    // converted and the 200 only logged.
    if (timeline.Missing() > 0) {
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_processConvert(), source cut short, track="
                                          << track << ", readable samples=" << timeline.Count()
                                          << ", missing samples=" << timeline.Missing() << " this=" << this);
    }
    return true;
}

}  // namespace vyr
