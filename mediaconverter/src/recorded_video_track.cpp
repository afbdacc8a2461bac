/*
 * Records one H.264 stream into an MP4 track: an SPS creates the track or enlarges its picture,
 * and NAL units go on to the assembler, which shares the output object with this class. The
 * output's track id, 0 until creation succeeds, decides which of the two an SPS does. Finish
 * detaches the output again, so a later SPS would create a new track.
 */
#include "recorded_video_track.h"

#include "diagnostics.h"

namespace vyr {

namespace {

// Counted over all objects and streams: the first drop and every thousandth after it are traced.
CTraceThinner g_droppedNalThinner;

}  // namespace

RecordedVideoTrack::RecordedVideoTrack(int streamIndex, const void* tracer)
    : m_streamIndex(streamIndex), m_tracer(tracer), m_assembly(m_output, tracer) {}

bool RecordedVideoTrack::TakeSps(MP4FileHandle file, const uint8_t* sps, uint32_t length, const VideoSampleInfo& info) {
    if (length < 4) {
        // Too short to hold the profile and level bytes the track is made from.
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), SPS too short, length="
                                        << length << ", index=" << m_streamIndex << " this=" << m_tracer);
        return false;
    }
    const uint16_t width = static_cast<uint16_t>(info.width);
    const uint16_t height = static_cast<uint16_t>(info.height);
    const MP4TrackId track = m_output.Track();
    if (track == 0) {
        // Bytes 1 to 3, after the NAL header, are profile, compatibility flags and level; the
        // final 3 is the NAL length field's size minus one, so four bytes.
        const MP4TrackId created = MP4AddH264VideoTrack(file, 1000, 1000, width, height, sps[1], sps[2], sps[3], 3);
        if (created != 0) {
            MP4SetTrackName(file, created, kVideoTrackNames[m_streamIndex]);
            m_output.Point(file, created);
        }
        // Also true when creation failed: the id stays 0 and the next SPS tries again.
        return true;
    }
    // A track's picture size only grows.
    if (info.width > MP4GetTrackVideoWidth(file, track))
        MP4SetTrackIntegerProperty(file, track, "mdia.minf.stbl.stsd.*.width", width);
    // Each dimension grows separately: a 640x360 track given 480x640 becomes 640x640.
    if (info.height > MP4GetTrackVideoHeight(file, track))
        MP4SetTrackIntegerProperty(file, track, "mdia.minf.stbl.stsd.*.height", height);
    return true;
}

bool RecordedVideoTrack::Put(MP4FileHandle file, const uint8_t* nal, uint32_t length, uint32_t timestamp,
                             const VideoSampleInfo& info, uint32_t arrivalMs, CCmDataBlock* owner) {
    // An SPS passes here first so that the track exists before the assembler sees the unit.
    if (NalTypeOf(nal, length) == kNalSps && !TakeSps(file, nal, length, info)) {
        ++m_droppedNals;
        return false;
    }
    if (m_assembly.Put(nal, length, timestamp, info.endOfSample != 0, SampleBufferSize(info.width, info.height),
                       arrivalMs, owner))
        return true;
    // SEI units are never recorded, taken or not.
    if (NalTypeOf(nal, length) != kNalSei) ++m_droppedNals;
    if (g_droppedNalThinner.ShouldTrace())
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoSample(), have not received SPS so ignore the P frame"
                                        << ", this=" << m_tracer);
    return false;
}

void RecordedVideoTrack::Finish(uint32_t now) {
    // The pending sample still needs the file and track, so the output is cleared last.
    m_assembly.WriteLast(now);
    m_assembly.Reset();
    m_output.Point(nullptr, 0);
}

}  // namespace vyr
