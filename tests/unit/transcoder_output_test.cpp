// The transcoder's output sink, in both of its situations: NAL units of a raw picture join
// the recording of their stream; NAL units of a conversion become samples of the converted
// track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm_clock.h"
#include "raw_recording_support.h"
#include "trace_capture.h"

namespace vyr {

// Both accessors return references, so a test can replace the object's state as well as read it.
struct TranscoderOutputTestAccess {
    static ConversionRun*& Conversion(CMediaConverter& object) { return object.m_conversion; }
    static int& RawStreamIndex(CMediaConverter& object) { return object.m_rawVideo.m_encodingStream; }
};

}  // namespace vyr

namespace {

using Access = vyr::TranscoderOutputTestAccess;
using Bytes = std::vector<uint8_t>;
using rawtest::ReadVideoTracks;
using rawtest::Recorder;
using rawtest::TempDir;

// The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence parameter
// set. The A and B sets differ only in their later bytes, which lets a test tell which of them
// configured a track.
const Bytes kSpsA = {0x67, 66, 0xC0, 31, 0xDA, 0x01, 0x40};
const Bytes kSpsB = {0x67, 66, 0xC0, 31, 0xDA, 0x02, 0x80};
const Bytes kPpsA = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kPpsB = {0x68, 0xCE, 0x38, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kP1 = {0x41, 0x9A, 0x02, 0x11};
const Bytes kP2 = {0x41, 0x9A, 0x04, 0x22};
const Bytes kP3 = {0x41, 0x9A, 0x06, 0x33, 0x44};

// Hands one NAL unit to the sink as part of a 1280x720 H.264 picture. The tests expect 0 when the
// sink takes the unit, even if its sample is dropped later, and -1 when there is nowhere to put
// it.
int Output(vyr::CMediaConverter* object, uint32_t timestamp, const Bytes& nal, bool endOfAccessUnit) {
    return object->OnOutputData(0, FORMAT_H264, 1280, 720, 0, timestamp, 0, nal.data(),
                                static_cast<uint32_t>(nal.size()), endOfAccessUnit ? OUTPUT_END_OF_ACCESS_UNIT : 0);
}

// Builds the bytes expected in an MP4 sample: each NAL unit follows its size as four big-endian
// bytes, with no start codes. The four bytes of kP1 become 00 00 00 04 41 9A 02 11.
Bytes LengthPrefixed(const std::vector<Bytes>& nals) {
    Bytes sample;
    for (const Bytes& nal : nals) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        sample.insert(sample.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        sample.insert(sample.end(), nal.begin(), nal.end());
    }
    return sample;
}

// A destination file with an empty converted track, wired into the object's conversion record
// as a conversion prepares it before rendering.
class ConvertedTrack {
public:
    ConvertedTrack(vyr::CMediaConverter* object, const std::string& path, uint32_t start)
        : m_object(object), m_file(MP4Create(path.c_str(), 0)) {
        // With 1000 ticks per second, sample durations read back from the file equal differences
        // between millisecond timestamps.
        MP4SetTimeScale(m_file, 1000);
        // The final 3 is the size of the length field minus one, which matches the four-byte
        // prefixes of LengthPrefixed.
        m_track = MP4AddH264VideoTrack(m_file, 1000, 1000, 1280, 720, 66, 0xC0, 31, 3);
        Wire(start);
    }
    // Separate from the constructor so that a test can restore the record after breaking it. The
    // start time stands in for a previous sample: with start 1000, a first picture at 1033 lasts
    // 33. The object receives the address of m_run, so this helper has to stay in place until
    // Finish.
    void Wire(uint32_t start) {
        m_run.output.outputFile = m_file;
        m_run.output.m_videoTrackId = m_track;
        m_run.output.m_lastTimeStamp = start;
        Access::Conversion(*m_object) = &m_run;
    }
    // Clears the record as the end of a conversion does, and finishes the file.
    void Finish() {
        // The object lets go of the record before it is reset and the file closed, so it no longer
        // points at m_run when this helper is destroyed.
        Access::Conversion(*m_object) = nullptr;
        m_run.output.Reset();
        MP4Close(m_file, 0);
    }

private:
    vyr::CMediaConverter* m_object;
    // Has to stay declared after m_object, because its initializer reads that member.
    vyr::ConversionRun m_run{m_object};
    MP4FileHandle m_file;
    MP4TrackId m_track = 0;
};

TEST(TranscoderOutputConversion, AccessUnitsBecomeSamplesOfTheConvertedTrack) {
    TempDir dir;
    const std::string path = dir.File("converted.mp4");
    Recorder object;
    // The mask is 0, yet the timestamp message is expected below, so that line has to reach the
    // sink with no mask bit set.
    TraceCapture trace(0);
    ConvertedTrack track(object.get(), path, 1000);
    struct Call {
        uint32_t timestamp;
        // A reference is enough even for the temporary Bytes{0x65}: bound in the braced
        // initializer, it lives as long as the array.
        const Bytes& nal;
        bool end;
    };
    // A sample's duration is its timestamp minus that of the last sample kept. The picture at 1050
    // is behind 1066, so it is dropped and 1066 stays the reference; the next one therefore lasts
    // 1100 - 1066 = 34, not 50.
    const Call calls[] = {
        {1033, kSpsA, false},      {1033, kPpsA, false}, {1033, kIdr, true},  // sync, 33
        {1066, kSei, false},       {1066, kP1, true},                         // SEI not kept
        {1066, kP2, true},                                                    // same time: 0
        {1050, kP3, true},                                                    // earlier: dropped
        {1100, kSpsB, false},      {1100, kPpsB, false}, {1100, kIdr, true},  // from 1066: 34
        {1133, Bytes{0x65}, true},                                            // one byte: type 0
    };
    // The dropped picture returns 0 as well, so the trace line is the only sign of it that this
    // test looks for outside the file.
    for (const Call& call : calls) EXPECT_EQ(Output(object.get(), call.timestamp, call.nal, call.end), 0);
    EXPECT_EQ(Access::RawStreamIndex(*object.get()), STREAM_NONE);
    track.Finish();

    // The sample is already assembled when its time is checked, so the position in the message is
    // the four-byte prefix plus the five bytes of kP3, 9 in all.
    EXPECT_EQ(trace.Count("CMediaConverter::OnOutputData(), timestamp wrong, last=1066, new=1050,nal_is_sync=0, "
                          "m_samplePos=" +
                          std::to_string(4 + kP3.size()) + " this=0x"),
              1u);
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& samples = tracks[0].samples;
    struct Expected {
        Bytes bytes;
        uint64_t duration;
        bool sync;
    };
    // Parameter sets stay inside the samples, in front of their IDR unit, besides configuring the
    // track. The single byte 0x65 is kept but is not a sync sample, although its low bits alone
    // would read as an IDR unit.
    const Expected expected[] = {
        {LengthPrefixed({kSpsA, kPpsA, kIdr}), 33, true},
        {LengthPrefixed({kP1}), 33, false},
        {LengthPrefixed({kP2}), 0, false},
        {LengthPrefixed({kSpsB, kPpsB, kIdr}), 34, true},
        {LengthPrefixed({Bytes{0x65}}), 33, false},
    };
    ASSERT_EQ(samples.size(), std::size(expected));
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(samples[i].bytes, expected[i].bytes);
        EXPECT_EQ(samples[i].duration, expected[i].duration);
        EXPECT_EQ(samples[i].sync, expected[i].sync);
    }
    // The first parameter sets configure the track, once.
    const rawtest::AvcConfig config = rawtest::ReadAvcConfig(path);
    ASSERT_TRUE(config.found);
    EXPECT_EQ(config.sps, std::vector<Bytes>{kSpsA});
    EXPECT_EQ(config.pps, std::vector<Bytes>{kPpsA});
}

TEST(TranscoderOutputConversion, NothingIsKeptBeforeTheTrackIsReady) {
    TempDir dir;
    const std::string path = dir.File("converted.mp4");
    Recorder object;
    // There is no conversion record yet and no raw picture being encoded, so each unit is refused,
    // including the one that ends the access unit.
    for (const Bytes* nal : {&kSpsA, &kPpsA, &kP1}) EXPECT_EQ(Output(object.get(), 1033, *nal, nal == &kP1), -1);
    ConvertedTrack track(object.get(), path, 1000);
    auto& record = Access::Conversion(*object.get())->output;
    // Half ready, either way round.
    record.outputFile = nullptr;
    EXPECT_EQ(Output(object.get(), 1033, kSpsA, false), -1);
    const MP4TrackId id = record.m_videoTrackId;
    // Puts the file handle back and sets the last timestamp to 1000 again, so that only the track
    // id is missing in the next call.
    track.Wire(1000);
    record.m_videoTrackId = 0;
    EXPECT_EQ(Output(object.get(), 1033, kPpsA, true), -1);
    record.m_videoTrackId = id;

    EXPECT_EQ(Output(object.get(), 1066, kIdr, true), 0);
    track.Finish();
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].samples.size(), 1u);
    // Only the IDR unit is in the sample: the refused units left no bytes behind. They did not
    // move the clock either, so the duration is 1066 - 1000 = 66.
    EXPECT_EQ(tracks[0].samples[0].bytes, LengthPrefixed({kIdr}));
    EXPECT_EQ(tracks[0].samples[0].duration, 66u);
    const rawtest::AvcConfig config = rawtest::ReadAvcConfig(path);
    EXPECT_TRUE(config.sps.empty());
    EXPECT_TRUE(config.pps.empty());
}

// The engine's own output for ten pictures, through the sink into a converted track that
// FFmpeg decodes without a complaint.
TEST(TranscoderOutputConversion, EncoderOutputMakesACleanTrack) {
    TempDir dir;
    const std::string path = dir.File("converted.mp4");
    constexpr int kWidth = 640, kHeight = 360, kPictures = 10;
    // An I420 picture has a full luma plane and two quarter-size chroma planes: 640 * 360 * 3 / 2
    // = 345600 bytes.
    const size_t bytes = size_t{kWidth} * kHeight * 3 / 2;
    const Bytes pictures = rawtest::TestPatternI420(dir.File("source.yuv"), kWidth, kHeight, kPictures);
    ASSERT_EQ(pictures.size(), bytes * kPictures);

    Recorder object;
    IZelTranscoderEngine* engine = nullptr;
    ZelCreateTranscoderEngine(&engine);
    ASSERT_NE(engine, nullptr);
    IZelTranscoder* transcoder = nullptr;
    engine->CreateTranscoder(&transcoder);
    ASSERT_NE(transcoder, nullptr);
    TranscoderSettings settings{};
    settings.outputCount = 1;
    settings.outputFormat = FORMAT_H264;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.frameRate = 30.0f;
    settings.maxQuantizer = 51;
    settings.profileIdc = 66;
    settings.levelIdc = 30;
    settings.keyFrameInterval = 30;
    settings.rateControlMode = 1;
    settings.quality = 28;
    settings.renderOutputCount = 1;
    settings.layerCount = 1;
    settings.layoutStyle = 3;
    // The object is passed as the receiver of the output, so the encoded NAL units arrive in
    // OnOutputData without going through the Output helper.
    ASSERT_EQ(transcoder->Configure(&settings, object.get()), 0);

    // Wired before the first picture is pushed, because the sink refuses units while there is no
    // conversion record.
    ConvertedTrack track(object.get(), path, 1000);
    for (int i = 0; i < kPictures; ++i) {
        // Timestamps run from 1033 to 1330 in steps of 33, and the first is 33 after the track's
        // start, so all ten samples get the same duration.
        const InputFrameDesc desc{RAW_FORMAT_I420, kWidth, kHeight, 0, 1033 + 33 * static_cast<uint32_t>(i), 0};
        EXPECT_EQ(transcoder->PushInput(0, &desc, pictures.data() + i * bytes, static_cast<uint32_t>(bytes),
                                        INPUT_RAW_PICTURE),
                  0);
    }
    // The transcoder and its engine go before Finish takes away the record and the file that their
    // output is written to.
    transcoder->Dispose();
    engine->Dispose();
    track.Finish();

    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& samples = tracks[0].samples;
    ASSERT_EQ(samples.size(), static_cast<size_t>(kPictures));
    EXPECT_TRUE(samples[0].sync);
    for (const auto& sample : samples) EXPECT_EQ(sample.duration, 33u);
    const rawtest::AvcConfig config = rawtest::ReadAvcConfig(path);
    EXPECT_EQ(config.sps.size(), 1u);
    EXPECT_EQ(config.pps.size(), 1u);
    EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
    const std::string decoded = dir.File("decoded.yuv");
    ASSERT_TRUE(rawtest::DecodeToI420(path, tracks[0].id, decoded));
    // The exact size shows that ten whole pictures were decoded, none missing and none extra.
    EXPECT_EQ(std::filesystem::file_size(decoded), bytes * kPictures);
}

// While a raw picture of stream k is being encoded, its NAL units go to stream k's sample
// assembly as if the host had given them; the end of the access unit ends that situation.
TEST(TranscoderOutputRecording, NalUnitsJoinTheirStreamUntilTheEndOfTheAccessUnit) {
    TempDir dir;
    const std::string path = dir.File("recording.mp4");
    {
        Recorder object;
        ASSERT_EQ(object->Open(path.c_str(), 0), RC_OK);
        // In the past, so that the sample Close ends has a true duration.
        const uint32_t base = cm_now_ms<tick_policy>() - 1000;
        // A reference into the object: assigning to it plays the part of the raw picture encoder,
        // and reading it shows when the sink resets it.
        int& index = Access::RawStreamIndex(*object.get());
        index = STREAM_VIDEO_SEND;
        for (const Bytes* nal : {&kSpsA, &kPpsA}) {
            EXPECT_EQ(Output(object.get(), base, *nal, false), 0);
            EXPECT_EQ(index, STREAM_VIDEO_SEND);
        }
        EXPECT_EQ(Output(object.get(), base, kIdr, true), 0);
        EXPECT_EQ(index, STREAM_NONE);
        // Set again for the second picture, because the end of the first access unit put it back
        // to STREAM_NONE.
        index = STREAM_VIDEO_SEND;
        EXPECT_EQ(Output(object.get(), base + 40, kP1, true), 0);
        EXPECT_EQ(index, STREAM_NONE);
        object->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    const rawtest::Track& track = tracks[0];
    EXPECT_EQ(track.name, "video_send");
    EXPECT_EQ(track.width, 1280);
    EXPECT_EQ(track.height, 720);
    EXPECT_EQ(track.profile, 66);
    EXPECT_EQ(track.level, 31);
    ASSERT_EQ(track.samples.size(), 2u);
    EXPECT_EQ(track.samples[0].bytes, LengthPrefixed({kSpsA, kPpsA, kIdr}));
    EXPECT_TRUE(track.samples[0].sync);
    // In a recording a sample lasts until the next one begins, so this is (base + 40) - base. In
    // the conversion tests the duration is counted back to the sample before.
    EXPECT_EQ(track.samples[0].duration, 40u);
    EXPECT_EQ(track.samples[1].bytes, LengthPrefixed({kP1}));
    EXPECT_FALSE(track.samples[1].sync);
}

}  // namespace
