// The one H.264 track of a converted file: its reference among the recorded tracks, its
// 16:9 size within the requested band, the transcoder settings, and its black start.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

uint16_t heightForResolution(int code) {
    switch (code) {
        case 0:
            return 90;
        case 1:
            return 180;
        case 2:
            return 360;
        case 3:
            return 720;
        case 4:
            return 1080;
        case 5:
            return 2160;
        default:
            return 720;
    }
}

namespace {

// Height of the smallest 16:9 frame that holds the picture.
uint16_t EffectiveHeight(uint16_t width, uint16_t height) {
    uint32_t w = width, h = height;
    return static_cast<uint16_t>(w * 9 > h * 16 ? w * 9 / 16 : h);
}

}  // namespace

MP4TrackId CMediaConverter::addConvertedVideoTrack(ConversionRun& run, int minR, int maxR,
                                                   TranscoderSettings* settings) {
    const uint16_t minHeight = heightForResolution(minR);
    bool hasSharing = false;
    for (int i = 0; i < 4; ++i) hasSharing = hasSharing || run.tracks[i] != 0;

    MP4TrackId reference = 0;
    uint16_t bestDifference = 0xFFFF;
    bool accepted = false;
    uint64_t acceptedStart = 0, acceptedDuration = 0;
    for (int i = 0; i < TRACK_TYPE_COUNT; ++i) {
        const MP4TrackId track = run.tracks[i];
        if (!track) continue;
        const uint16_t eh =
            EffectiveHeight(MP4GetTrackVideoWidth(run.source, track), MP4GetTrackVideoHeight(run.source, track));
        // While sharing exists, a camera smaller than the band never sets the size.
        if (hasSharing && i >= 4 && eh < minHeight) continue;
        const uint64_t d = run.timelines[i].Length();
        const uint64_t s = run.timelines[i].Time(1);
        if (s == kNoTime) continue;
        if (accepted) {
            const uint64_t start = std::max(s, acceptedStart);
            const uint64_t end = std::min(s + d, acceptedStart + acceptedDuration);
            const uint64_t overlap = end > start ? end - start : 0;
            // Only a track that mostly runs where the accepted one does not may take over.
            if (d - overlap <= acceptedDuration) continue;
        }
        accepted = true;
        acceptedDuration = d;
        acceptedStart = s;
        const uint16_t difference = static_cast<uint16_t>(std::abs(int{minHeight} - int{eh}));
        if (difference < bestDifference) {
            reference = track;
            bestDifference = difference;
        }
    }
    if (!reference) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::addConvertedVideoTrack() failed, hasSharing = "
                                        << hasSharing << ", mixR = " << minR << ", maxR = " << maxR
                                        << " this=" << this);
        return 0;
    }

    uint8_t profile = 0, level = 0;
    uint32_t lengthSize = 0;
    uint64_t compatibility = 0;
    if (!MP4GetTrackH264ProfileLevel(run.source, reference, &profile, &level) ||
        !MP4GetTrackH264LengthSize(run.source, reference, &lengthSize) ||
        !MP4GetTrackIntegerProperty(run.source, reference, "mdia.minf.stbl.stsd.*[0].avcC.profile_compatibility",
                                    &compatibility))
        return 0;

    uint32_t w = MP4GetTrackVideoWidth(run.source, reference);
    uint32_t h = MP4GetTrackVideoHeight(run.source, reference);
    const uint32_t maxHeight = heightForResolution(maxR);
    if (h > maxHeight) {
        h = maxHeight;
        w = maxHeight * 16 / 9;
    }
    if (w * 9 > h * 16)
        h = w * 9 / 16;
    else
        w = h * 16 / 9;

    settings->outputCount = 1;
    settings->outputFormat = FORMAT_H264;
    settings->outputFlags = 0;
    settings->width = static_cast<int32_t>(w);
    settings->height = static_cast<int32_t>(h);
    settings->frameRate = 30.0f;
    settings->maxQuantizer = 51;
    settings->profileIdc = profile;
    settings->levelIdc = level;
    settings->keyFrameInterval = 30;
    settings->rateControlMode = 1;
    settings->quality = 28;
    settings->renderOutputCount = 1;
    settings->layerCount = 2;  // inputs keep their latest picture; RenderOutput composes
    settings->layoutStyle = 3;
    settings->mainHeight = static_cast<int32_t>(static_cast<uint32_t>(static_cast<float>(h) * 0.8f));
    settings->companionHeight = static_cast<int32_t>(static_cast<uint32_t>(static_cast<float>(h) * 0.2f));

    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::addConvertedVideoTrack(), track = "
                                   << reference << ", width = " << w << ", height = " << h << " this=" << this);
    // The converted track counts milliseconds, whatever the reference's time scale.
    const MP4Duration sourceFixed = MP4GetTrackFixedSampleDuration(run.source, reference);
    const uint64_t fixed = sourceFixed == MP4_INVALID_DURATION
                               ? sourceFixed
                               : TicksToMs(sourceFixed, MP4GetTrackTimeScale(run.source, reference));
    return MP4AddH264VideoTrack(run.destination, 1000, fixed, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                profile, static_cast<uint8_t>(compatibility), level,
                                static_cast<uint8_t>(lengthSize - 1));
}

void CMediaConverter::processBlackSample(ConversionRun& run, int type, uint64_t t, uint64_t audioStartTime) {
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::processBlackSample(), audioStartTime=" << audioStartTime << ", videoStartTime=" << t
                                                                      << ", streamId=" << type << " this=" << this);
    if (!run.transcoder) return;
    run.FixOrigin(audioStartTime);
    run.lastRendered = run.StreamTime(audioStartTime);
    run.output.m_lastTimeStamp = run.lastRendered;
    constexpr int32_t kWidth = 1280, kHeight = 720;
    std::vector<uint8_t> black;
    try {
        black.assign(size_t{kWidth} * kHeight * 4, 0);
    } catch (const std::bad_alloc&) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::processBlackSample(), out of memory"
                                        << " this=" << this);
        return;
    }
    InputFrameDesc desc{FORMAT_BLACK_FRAME, kWidth, kHeight, 0, run.StreamTime(t), 0};
    run.transcoder->PushInput(type, &desc, black.data(), static_cast<uint32_t>(black.size()), INPUT_RAW_PICTURE);
    RenderAt(run, t, t, RENDER_MAIN_ONLY);
}

void CMediaConverter::releaseHiddenInputs(ConversionRun& run, uint64_t t) {
    // An input the layout does not show whose next sample (or last, at its end) ended by t: that
    // sample can be neither selected nor a companion any more, so the next one it is fed comes
    // after a gap and is decoded again from its sync sample (processLastIFrame) whatever the
    // decoder holds. Its decoder and pictures go meanwhile (a hidden camera's, an ended 1080p
    // share's) and come back, parameter sets first, when it is fed again.
    if (!run.transcoder) return;
    for (int i = 0; i < TRACK_TYPE_COUNT; ++i) {
        const MP4SampleId fed = run.lastFedSample[i];
        if (!run.tracks[i] || fed == 0 || i == run.layout.mainInput || i == run.layout.companionInput) continue;
        const TrackTimeline& line = run.timelines[i];
        const MP4SampleId next = std::min<MP4SampleId>(fed + 1, line.Count());
        const uint64_t start = line.Time(next), length = line.Duration(next);
        if (start == kNoTime || length == kNoTime || start + length > t) continue;
        run.transcoder->ResetInput(i);
        run.lastFedSample[i] = 0;
        run.parameterSetsFed[i] = false;
        run.handedAheadUpTo[i] = 0;
        MC_TRACE(TRACE_LEVEL_DETAIL, "CMediaConverter::releaseHiddenInputs(), input=" << i << " released after sample="
                                                                                       << fed << " this=" << this);
    }
}

}  // namespace vyr
