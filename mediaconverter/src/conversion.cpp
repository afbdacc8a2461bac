// The conversion of a finished recording into a plain MP4 with one H.264 track that always
// shows the most relevant video, plus the audio. Runs on the worker thread.
#include <cstring>

#include "cm_func_tracer.h"
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

TranscoderEngineFactory g_conversionEngineFactory = ZelCreateTranscoderEngine;

namespace {

// The first video track of that name, in track order; 0 when none.
MP4TrackId findVideoTrackByName(MP4FileHandle file, uint32_t videoTracks, const char* wanted) {
    for (uint32_t i = 0; i < videoTracks; ++i) {
        MP4TrackId id = MP4FindTrackId(file, static_cast<uint16_t>(i), MP4_VIDEO_TRACK_TYPE, 0);
        char* name = nullptr;
        bool found = id && MP4GetTrackName(file, id, &name) && name && std::strcmp(name, wanted) == 0;
        MP4Free(name);
        if (found) return id;
    }
    return 0;
}

}  // namespace

void CMediaConverter::EnableHWAcceleration(bool value) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::EnableHWAcceleration, value=" << value << " this=" << this);
    m_hwAcceleration.store(value);
}

int CMediaConverter::_processConvert(const std::string& srcFile, const std::string& dstFile, int minR, int maxR) {
    char tracerText[128];
    CCmTextFormator tracerLine(tracerText, sizeof tracerText);
    tracerLine << "CMediaConverter::_processConvert" << " this=" << this;
    CCmUtilFuncTracer tracer(kTraceModule, tracerText);

    for (uint64_t& time : m_trackCreationTime) time = 0;
    ConversionRun run;
    run.source = MP4Read(srcFile.c_str());
    if (!run.source) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_processConvert(), srcFile invalid" << " this=" << this);
        if (m_sink) m_sink->OnError(RC_NULL_POINTER);
        return -1;
    }
    run.destination = MP4Create(dstFile.c_str(), 0);
    if (!run.destination) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_processConvert(), dstFile invalid" << " this=" << this);
        MP4Close(run.source, 0);
        if (m_sink) m_sink->OnError(RC_NULL_POINTER);
        return -1;
    }
    MP4SetTimeScale(run.destination, 1000);

    const MP4TrackId audioTrack = MP4FindTrackId(run.source, 0, MP4_AUDIO_TRACK_TYPE, 0);
    const uint64_t audioStartTime = audioTrack ? getSampleAbsTime(run.source, audioTrack, 1) : kNoTime;
    uint64_t videoStartTime = kNoTime;

    const uint32_t videoTracks = MP4GetNumberOfTracks(run.source, MP4_VIDEO_TRACK_TYPE, 0);
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::_processConvert(), video streams = " << videoTracks << " this=" << this);
    IZelTranscoderEngine* engine = nullptr;
    if (videoTracks > 0) {
        for (int type = 0; type < TRACK_TYPE_COUNT; ++type)
            run.tracks[type] = findVideoTrackByName(run.source, videoTracks, kVideoTrackNames[type]);
        TranscoderSettings settings{};
        run.convertedTrack = addConvertedVideoTrack(run, minR, maxR, &settings);
        if (!run.convertedTrack) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::_processConvert(), no video" << " this=" << this);
        } else {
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

            const uint64_t total = MP4GetDuration(run.source);
            int selectedType = kNoTrackType;
            MP4SampleId sampleId = 1;
            uint64_t accumulated = 0;
            float lastReported = 0.0f;
            while (!m_abortConvert.load()) {
                const MP4TrackId track = getBestVideoTrackBySampleId(run, &selectedType, &sampleId);
                if (!track) break;
                run.layout.mainInput = selectedType;
                const uint64_t t = getSampleAbsTime(run.source, track, sampleId);
                if (m_convertStream.m_lastTimeStamp == 0) {
                    videoStartTime = t;
                    // Fixed before the first push, so that every timestamp the transcoder sees
                    // is on the one axis, starting at the black start when there is one.
                    if (!run.originSet) {
                        const bool black = audioStartTime != kNoTime && t > audioStartTime;
                        run.timeOrigin = (black ? audioStartTime : t) - 1;
                        run.originSet = true;
                    }
                    if (audioStartTime != kNoTime && t > audioStartTime)
                        processBlackSample(run, selectedType, t, audioStartTime);
                }
                const uint64_t d = RenderSelectedSample(run, selectedType, sampleId, t);
                if (d == kNoTime || d >= (uint64_t{1} << 32) || d > 500000) {
                    MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_processConvert(), invalid duration="
                                                    << d << ", sampleId=" << sampleId << ", selectedType="
                                                    << selectedType << " this=" << this);
                } else {
                    accumulated += d;
                    if (accumulated < total) {
                        const float percent = static_cast<float>(static_cast<double>(accumulated) * 100.0 /
                                                                 static_cast<double>(total));
                        if (percent - lastReported >= 5.0f) {
                            if (m_sink) m_sink->OnProgress(percent);
                            lastReported = percent;
                        }
                    } else {
                        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_processConvert(), duration wrong, current="
                                                          << accumulated << ", total=" << total
                                                          << ", sampleDuration=" << d << " this=" << this);
                    }
                }
                ++sampleId;
            }
            if (run.transcoder) run.transcoder->Dispose();
            if (engine) engine->Dispose();
        }
    }

    convertAudio(audioStartTime, videoStartTime, run.source, audioTrack, run.destination);
    m_convertStream.Reset();
    MP4Close(run.source, 0);
    MP4Close(run.destination, 0);
    if (m_sink) m_sink->OnProgress(100.0f);
    return 0;
}

}  // namespace vyr
