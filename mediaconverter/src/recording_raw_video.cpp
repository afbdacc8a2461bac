// Recording of raw pictures: each is encoded to H.264 by the stream's transcoder, whose
// output joins the stream's sample assembly (OnOutputData). Stream 4's last picture is
// repeated every second while that stream stalls.
#include "cm_auto_ptr.h"
#include "cm_clock.h"
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

CTraceThinner g_earlierRawThinner;
CTraceThinner g_badRawStreamThinner;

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

int CMediaConverter::_putRawVideoSample(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo* info,
                                        int streamIndex) {
    if (!m_mp4File) return -1;
    if (streamIndex < 0 || streamIndex > 5) {
        if (g_badRawStreamThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putRawVideoSample(), invalid stream index, index="
                                            << streamIndex << " this=" << this);
        return -1;
    }
    LiveVideoStream& stream = m_videoStreams[streamIndex];
    if (timestamp <= stream.assembly.LastSampleTime()) {
        if (g_earlierRawThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putRawVideoSample(), drop the earlier sample, uTimestamp="
                                            << timestamp << ", m_lastTimeStamp=" << stream.assembly.LastSampleTime()
                                            << ", this=" << this);
        return -1;
    }
    const int32_t format = info->format >= 1 && info->format <= 20 ? info->format : 0;

    int result = 0;
    if (!m_rawEncoder) ZelCreateTranscoderEngine(&m_rawEncoder);
    if (m_rawEncoder) {
        if (!stream.encoder) {
            m_rawEncoder->CreateTranscoder(&stream.encoder);
            if (stream.encoder) {
                TranscoderSettings settings = RawRecordingSettings(m_mp4File, stream.track.Track(), *info, streamIndex);
                result = stream.encoder->Configure(&settings, this);
                if (result == 0) {
                    stream.encoder->SetInputFormat(0, format);
                } else {
                    // A stream with a track takes its size from the picture, which may be one no
                    // encoder can have: keep none, so that the next picture sets one up again
                    // instead of the stream losing every picture until the recording ends.
                    stream.encoder->Dispose();
                    stream.encoder = nullptr;
                }
            }
        }
        if (stream.encoder) {
            // After a reset the stream takes NAL units again only from an SPS on; the encoder
            // sends one only with a keyframe, so ask for it rather than lose every picture
            // until the next periodic one.
            if (!stream.assembly.Ready()) stream.encoder->RequestKeyFrame();
            m_rawStreamIndex = streamIndex;
            InputFrameDesc desc{format, info->width, info->height, 0, timestamp, 0};
            result = stream.encoder->PushInput(0, &desc, block->GetBasePtr(), static_cast<uint32_t>(block->GetLength()),
                                               INPUT_RAW_PICTURE);
        }
    }

    if (streamIndex == STREAM_VIDEO_RECV) {
        // Held so that a stalled received video keeps showing its last picture.
        if (m_heldRawFrame.block != block) {
            block->AddReference();
            if (m_heldRawFrame.block) m_heldRawFrame.block->ReleaseReference();
            m_heldRawFrame.block = block;
        }
        m_heldRawFrame.info = *info;
        m_rawTimer.Cancel(false);
        m_rawTimer.Schedule(this, CCmTimeValue(1, 0), 1);
    }
    return result;
}

void CMediaConverter::StopRawRepeat() {
    m_rawTimer.Cancel(false);
    if (m_heldRawFrame.block) {
        m_heldRawFrame.block->ReleaseReference();
        m_heldRawFrame.block = nullptr;
    }
}

void CMediaConverter::OnTimer(CCmTimerWrapperID* timer) {
    if (timer != &m_rawTimer || !m_heldRawFrame.block) return;
    // The held block stays referenced across the call, which may replace it by itself.
    CCmComAutoPtr<CCmDataBlock> held(m_heldRawFrame.block);
    RawVideoInfo info = m_heldRawFrame.info;
    _putRawVideoSample(cm_now_ms<tick_policy>(), held.get(), &info, STREAM_VIDEO_RECV);
}

}  // namespace vyr
