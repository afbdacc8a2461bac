#include "raw_video_recorder.h"

#include "diagnostics.h"

namespace vyr {

namespace {

CTraceThinner g_earlierRawThinner;
CTraceThinner g_crowdedRawThinner;
CTraceThinner g_badRawStreamThinner;

// Whether gapMs is less than half the picture interval of the stream's frame rate (outside
// 1..240 taken as 30, as the encoder takes it). Exact: a picture late by just over half an
// interval is timed at the next picture's instant by a player on the frame-rate grid.
bool WithinHalfPictureInterval(uint32_t gapMs, float frameRate) {
    if (!(frameRate >= 1.0f && frameRate <= 240.0f)) frameRate = 30.0f;
    return static_cast<double>(gapMs) * frameRate < 500.0;
}

// The encoder of one recorded stream: the camera streams at 720p level 3.1, the sharing
// streams at 1080p level 5.0, both Baseline, unless the stream already has a track.
TranscoderSettings RawRecordingSettings(MP4FileHandle file, MP4TrackId track, const RawVideoInfo& info,
                                        int streamIndex) {
    TranscoderSettings settings{};
    const bool camera = streamIndex == STREAM_VIDEO_RECV || streamIndex == STREAM_VIDEO_SEND;
    uint8_t profile = 66;
    uint8_t level = camera ? 31 : 50;
    int32_t width = camera ? 1280 : 1920;
    int32_t height = camera ? 720 : 1080;
    if (track != 0) {
        width = info.width;
        height = info.height;
        MP4GetTrackH264ProfileLevel(file, track, &profile, &level);
    }
    settings.outputCount = 1;
    settings.outputFormat = FORMAT_H264;
    settings.outputFlags = 0;
    settings.width = width;
    settings.height = height;
    settings.frameRate = info.frameRate;
    settings.maxQuantizer = 51;
    settings.profileIdc = profile;
    settings.levelIdc = level;
    settings.keyFrameInterval = 300;
    settings.rateControlMode = 1;
    settings.quality = 28;
    settings.renderOutputCount = 1;
    settings.layerCount = 1;  // encode each picture inside PushInput
    settings.layoutStyle = 3;
    settings.mainHeight = 0;
    settings.companionHeight = 0;
    return settings;
}

}  // namespace

RawVideoRecorder::RawVideoRecorder(Recording& recording, ostrel::IZelTranscoderSink& sink,
                                   CCmTimerWrapperIDSink& timerSink, const void* tracer)
    : m_recording(recording), m_sink(sink), m_timerSink(timerSink), m_tracer(tracer) {}

RawVideoRecorder::~RawVideoRecorder() {
    m_repeatTimer.Cancel(false);
    Finish();
}

int RawVideoRecorder::Put(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo& info, int streamIndex,
                          bool stampedOnArrival) {
    bool encoded = false;
    const int result = Encode(timestamp, block, info, streamIndex, stampedOnArrival, encoded);
    if (!encoded) ++m_dropped;
    return result;
}

int RawVideoRecorder::Repeat(uint32_t now, CCmDataBlock* block, const RawVideoInfo& info) {
    bool encoded = false;
    return Encode(now, block, info, STREAM_VIDEO_RECV, false, encoded);
}

int RawVideoRecorder::Encode(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo& info, int streamIndex,
                             bool stampedOnArrival, bool& encoded) {
    if (streamIndex < 0 || streamIndex >= Recording::kVideoStreams) {
        if (g_badRawStreamThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putRawVideoSample(), invalid stream index, index="
                                            << streamIndex << " this=" << m_tracer);
        return -1;
    }
    const RecordedVideoTrack& track = m_recording.Video(streamIndex);
    // Pictures stamped on arrival that come in a burst (a host catching up after a stall) would
    // give samples far shorter than a picture interval, or none at all: players and FFmpeg,
    // timing the stream at its frame rate, put two pictures on one instant and call the stream's
    // times non-monotonic. The first of the burst stands for it until the stream's next picture.
    const uint32_t last = track.LastSampleTime();
    if (stampedOnArrival && last != 0 && timestamp >= last &&
        WithinHalfPictureInterval(timestamp - last, info.frameRate)) {
        if (g_crowdedRawThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_WARNING,
                     "CMediaConverter::_putRawVideoSample(), drop the sample arriving within half "
                     "a picture interval of the last, uTimestamp="
                         << timestamp << ", m_lastTimeStamp=" << last << ", this=" << m_tracer);
        return kDroppedInBurst;
    }
    if (timestamp <= track.LastSampleTime()) {
        if (g_earlierRawThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putRawVideoSample(), drop the earlier sample, uTimestamp="
                                            << timestamp << ", m_lastTimeStamp=" << track.LastSampleTime()
                                            << ", this=" << m_tracer);
        return -1;
    }
    const int32_t format = info.format >= 1 && info.format <= 20 ? info.format : 0;

    int result = 0;
    if (!m_engine) ZelCreateTranscoderEngine(&m_engine);
    if (m_engine) {
        IZelTranscoder*& encoder = m_encoders[streamIndex];
        if (!encoder) {
            m_engine->CreateTranscoder(&encoder);
            if (encoder) {
                TranscoderSettings settings =
                    RawRecordingSettings(m_recording.File(), track.Track(), info, streamIndex);
                result = encoder->Configure(&settings, &m_sink);
                if (result == 0) {
                    encoder->SetInputFormat(0, format);
                } else {
                    // A stream with a track takes its size from the picture, which may be one no
                    // encoder can have: keep none, so that the next picture sets one up again
                    // instead of the stream losing every picture until the recording ends.
                    encoder->Dispose();
                    encoder = nullptr;
                }
            }
        }
        if (encoder) {
            // After a reset the stream takes NAL units again only from an SPS on; the encoder
            // sends one only with a keyframe, so ask for it rather than lose every picture
            // until the next periodic one.
            if (!track.Ready()) encoder->RequestKeyFrame();
            m_encodingStream = streamIndex;
            InputFrameDesc desc{format, info.width, info.height, 0, timestamp, 0};
            result = encoder->PushInput(0, &desc, block->GetBasePtr(), static_cast<uint32_t>(block->GetLength()),
                                        INPUT_RAW_PICTURE);
            encoded = result >= 0;
        }
    }

    if (streamIndex == STREAM_VIDEO_RECV) {
        // Held so that a stalled received video keeps showing its last picture.
        if (m_heldBlock != block) {
            block->AddReference();
            if (m_heldBlock) m_heldBlock->ReleaseReference();
            m_heldBlock = block;
        }
        m_heldInfo = info;
        m_repeatTimer.Cancel(false);
        m_repeatTimer.Schedule(&m_timerSink, CCmTimeValue(1, 0), 1);
    }
    return result;
}

void RawVideoRecorder::OnEncodedNal(uint32_t timestamp, const uint8_t* nal, uint32_t length, uint32_t width,
                                    uint32_t height, bool endOfAccessUnit) {
    // Exactly as if the host had passed the NAL unit for that stream.
    VideoSampleInfo info{};
    info.reserved0 = 100;
    info.timestampCopy = timestamp;
    info.endOfSample = endOfAccessUnit ? 1 : 0;
    info.width = width;
    info.height = height;
    if (nal && length > 0 && m_recording.IsOpen())
        m_recording.PutVideoNal(m_encodingStream, nal, length, timestamp, info);
    if (endOfAccessUnit) m_encodingStream = STREAM_NONE;
}

bool RawVideoRecorder::HeldPicture(CCmTimerWrapperID* timer, CCmDataBlock** block, RawVideoInfo* info) const {
    if (timer != &m_repeatTimer || !m_heldBlock) return false;
    *block = m_heldBlock;
    *info = m_heldInfo;
    return true;
}

void RawVideoRecorder::RearmRepeat() {
    m_repeatTimer.Cancel(false);
    m_repeatTimer.Schedule(&m_timerSink, CCmTimeValue(1, 0), 1);
}

void RawVideoRecorder::StopRepeat() {
    m_repeatTimer.Cancel(false);
    if (m_heldBlock) {
        m_heldBlock->ReleaseReference();
        m_heldBlock = nullptr;
    }
}

void RawVideoRecorder::Finish() {
    if (m_heldBlock) {
        m_heldBlock->ReleaseReference();
        m_heldBlock = nullptr;
    }
    for (IZelTranscoder*& encoder : m_encoders) {
        if (encoder) encoder->Dispose();
        encoder = nullptr;
    }
    if (m_engine) {
        m_engine->Dispose();
        m_engine = nullptr;
    }
    m_encodingStream = STREAM_NONE;
}

}  // namespace vyr
