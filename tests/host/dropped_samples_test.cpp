// Every sample a host hands over either reaches the file or is counted in the Close trace,
// whether the put was refused or the worker dropped it later: each row provokes one kind of
// loss through the public interface, and the counts must equal what was put minus what the
// file holds. The file still reads and decodes without a complaint.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "mediaconverter/mediaconverter.h"
#include "test_support.h"

namespace {

using mctest::AccessUnit;
using mctest::Bytes;

const mctest::HostLibrary& Lib() { return mctest::LoadHostLibrary(MC_LIBRARY_PATH); }

using mctest::NowMs;

const std::vector<AccessUnit>& SmallStream() {  // 12 pictures of 320x240, keyframes at 0 and 6
    static const std::vector<AccessUnit> units = [] {
        const std::string path = mctest::Fixture("small_240p.h264");
        return path.empty() ? std::vector<AccessUnit>{} : mctest::SplitAccessUnits(mctest::ReadFileBytes(path));
    }();
    return units;
}

// Filler data: a NAL unit decoders skip, so that one the recording wrongly kept would still
// show in the counts rather than in a decoding error.
Bytes Filler(size_t size) {
    Bytes nal(size, 0xFF);
    nal[0] = 0x0C;
    nal.back() = 0x80;
    return nal;
}

constexpr int kH264Stream = STREAM_SHARE_SEND;  // "share_send"
constexpr int kRawStream = STREAM_VIDEO_SEND;   // "video_send"
constexpr uint32_t kStepMs = 33;
constexpr uint32_t kAudioSamples = 960;

// The puts of one row, and what the file would hold if nothing were lost: NAL units other
// than SEI (never recorded), raw pictures, data samples.
class Host {
public:
    Host(IVyrMediaRecord* record, uint32_t base) : record_(record), base_(base) {}

    void Nal(uint32_t slot, const Bytes& nal, bool end, uint32_t width = 320, uint32_t height = 240,
             int stream = kH264Stream) {
        const VideoSampleInfo info = mctest::VideoInfo(width, height, end);
        EXPECT_EQ(record_->PutVideoSample(Time(slot), &info, nal.data(), static_cast<uint32_t>(nal.size()), stream),
                  RC_OK);
        if (mctest::NalType(nal) != 6) ++nals;
    }
    // Access units [first, last) of the small stream, NAL unit by NAL unit, from slot first on.
    void Units(size_t first, size_t last, bool endLast = true) {
        for (size_t i = first; i < last; ++i) {
            const AccessUnit& unit = SmallStream()[i];
            for (size_t n = 0; n < unit.nals.size(); ++n)
                Nal(static_cast<uint32_t>(i), unit.nals[n], n + 1 == unit.nals.size() && (endLast || i + 1 < last));
        }
    }
    void Frame(uint32_t slot, const Bytes& frame) {
        const VideoSampleInfo info = mctest::VideoInfo(320, 240, true);
        EXPECT_EQ(
            record_->PutVideoFrame(Time(slot), &info, frame.data(), static_cast<uint32_t>(frame.size()), kH264Stream),
            RC_OK);
        ++nals;  // a frame that cannot be split counts as one
    }
    void Picture(uint32_t slot, int stream = kRawStream, size_t length = 64 * 36 * 3 / 2) {
        const RawVideoInfo info{RAW_FORMAT_I420, 64, 36, 30.0f, 0};
        Bytes picture(64 * 36 * 3 / 2, 0x80);
        for (size_t i = 0; i < 64 * 36; ++i) picture[i] = static_cast<uint8_t>(i * 7 + slot * 40);
        EXPECT_EQ(record_->PutRawVideoSample(Time(slot), &info, picture.data(), static_cast<uint32_t>(length), stream),
                  RC_OK);
        ++pictures;
    }
    // One 20 ms frame of a 440 Hz tone, 48 kHz mono.
    void Audio(uint32_t ms, int index = 0, uint32_t samples = kAudioSamples, int bits = 16) {
        const AudioSampleFormat format{0, 1, 48000, bits, 0};
        std::vector<int16_t> pcm(samples);
        for (uint32_t i = 0; i < samples; ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(6.283185307 * 440.0 * (ms * 48 + i) / 48000.0));
        EXPECT_EQ(record_->PutAudioSample(base_ + ms, &format, reinterpret_cast<const uint8_t*>(pcm.data()),
                                          samples * 2, index),
                  RC_OK);
    }
    void AudioRun(uint32_t fromMs, int frames, int index = 0) {
        for (int i = 0; i < frames; ++i) Audio(fromMs + 20 * static_cast<uint32_t>(i), index);
    }
    void Data(uint32_t slot, int index) {
        const DataSampleSize size{640, 480};
        const Bytes bytes = {1, 2, 3, static_cast<uint8_t>(slot)};
        EXPECT_EQ(record_->PutDataSample(Time(slot), &size, bytes.data(), 4, index), RC_OK);
        ++data;
    }
    IVyrMediaRecord* operator->() const { return record_; }

    size_t nals = 0, pictures = 0, data = 0;

private:
    uint32_t Time(uint32_t slot) const { return base_ + kStepMs * slot; }
    IVyrMediaRecord* record_;
    uint32_t base_;
};

struct Dropped {
    uint64_t raw = 0, h264 = 0, audio = 0, data = 0;
};

struct Row {
    const char* name;
    std::function<void(Host&)> puts;
    Dropped dropped;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

size_t NalsIn(const mctest::TrackRecord* track) {
    size_t nals = 0;
    if (!track) return 0;
    for (const mctest::SampleRecord& sample : track->samples) {
        size_t pos = 0;
        while (pos + 4 <= sample.bytes.size()) {
            const size_t length = (size_t{sample.bytes[pos]} << 24) | (size_t{sample.bytes[pos + 1]} << 16) |
                                  (size_t{sample.bytes[pos + 2]} << 8) | sample.bytes[pos + 3];
            pos += 4 + length;
            ++nals;
        }
    }
    return nals;
}

size_t SamplesIn(const mctest::TrackRecord* track) { return track ? track->samples.size() : 0; }

const Row kRows[] = {
    {"NothingLost", [](Host& h) { h.Units(0, 12); }, {}},
    {"NalUnitsBeforeTheFirstSps",
     [](Host& h) {
         h.Nal(0, SmallStream()[1].nals.back(), true);
         h.Nal(0, SmallStream()[2].nals.back(), true);
         h.Units(0, 12);
     },
     {.h264 = 2}},
    {"NalUnitsAfterAResetUntilTheNextSps",
     [](Host& h) {
         h.Units(0, 4);
         h->ResetVideoStream(kH264Stream, false);
         h.Units(4, 12);  // pictures 4 and 5 are lost, 6 brings an SPS
     },
     {.h264 = 2}},
    {"NalUnitTooLargeForAnySample",
     [](Host& h) {
         h.Units(0, 4, false);
         h.Nal(3, Filler(33u << 20), true);  // ends picture 3 without joining it
         h.Units(4, 12);
     },
     {.h264 = 1}},
    {"PictureSizeChangingInsideAnAccessUnit",
     [](Host& h) {
         h.Units(0, 4);
         h.Nal(4, Filler(100), false, 640, 480);
         h.Units(4, 12);
     },
     {.h264 = 1}},
    {"SpsInsideAnAccessUnit",
     [](Host& h) {
         h.Units(0, 6);
         h.Nal(6, Filler(100), false);
         h.Units(6, 12);
     },
     {.h264 = 1}},
    {"AccessUnitUnfinishedAtClose",
     [](Host& h) {
         h.Units(0, 12);
         h.Nal(12, Filler(100), false);
     },
     {.h264 = 1}},
    {"VideoOfAStreamThatDoesNotExist",
     [](Host& h) {
         h.Units(0, 12);
         h.Nal(12, SmallStream()[0].nals.back(), true, 320, 240, 7);
     },
     {.h264 = 1}},
    {"FrameWithoutAStartCode",
     [](Host& h) {
         h.Units(0, 12);
         h.Frame(12, SmallStream()[1].nals.back());
     },
     {.h264 = 1}},
    // Never more than three pictures wait, so no put replaces another.
    {"PictureNotLaterThanTheLast",
     [](Host& h) {
         h.Picture(0);
         h.Picture(0);
         h.Picture(1);
     },
     {.raw = 1}},
    {"PictureOfAStreamThatDoesNotExist",
     [](Host& h) {
         h.Picture(0);
         h.Picture(1, 8);
     },
     {.raw = 1}},
    {"PictureTheEncoderRefuses",
     [](Host& h) {
         h.Picture(0);
         h.Picture(1, kRawStream, 100);  // shorter than its picture
         h.Picture(2);
     },
     {.raw = 1}},
    {"AudioFrameOfAnotherLength",
     [](Host& h) {
         h.AudioRun(0, 8);
         h.Audio(160, 0, kAudioSamples / 2);
         h.AudioRun(180, 4);
     },
     {.audio = 1}},
    {"AudioOfAnInputNotMixed",
     [](Host& h) {
         h.AudioRun(0, 12);
         h.Audio(10, 3);
     },
     {.audio = 1}},
    {"AudioInAFormatTheMixerCannotTake",
     [](Host& h) {
         h.AudioRun(0, 8);
         h.Audio(160, 0, kAudioSamples, 8);
         h.AudioRun(160, 4);
     },
     {.audio = 1}},
    // Six queued frames make a mix: from the sixth frame on, five stay queued, until the gap.
    {"AudioQueuedWhenAGapDiscardsIt",
     [](Host& h) {
         h.AudioRun(0, 10);
         h.AudioRun(200 + 1500, 8);
     },
     {.audio = 5}},
    {"AudioNeverMixed", [](Host& h) { h.AudioRun(0, 3); }, {.audio = 3}},
    // An input switched off loses its queue; switched on again, the silence it then starts
    // with is no loss of the host's.
    {"AudioOfAnInputSwitchedOff",
     [](Host& h) {
         h.AudioRun(0, 3, 1);
         h->SetAudioMixCount(1);
         h.AudioRun(0, 8);
         h->SetAudioMixCount(2);
         h.AudioRun(160, 8);
         h.AudioRun(160, 4, 1);
     },
     {.audio = 3}},
    // The last sample of each data track is written at the close: nothing is lost.
    {"DataSamplesLastOfEachTrackKept",
     [](Host& h) {
         for (uint32_t i = 0; i < 4; ++i) h.Data(i, 0);
         for (uint32_t i = 0; i < 3; ++i) h.Data(i, 1);
     },
     {}},
    {"DataOfATrackThatDoesNotExist",
     [](Host& h) {
         for (uint32_t i = 0; i < 4; ++i) h.Data(i, 0);
         h.Data(4, 2);
     },
     {.data = 1}},
};

class DroppedSamples : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().ok) << Lib().error;
        ASSERT_EQ(SmallStream().size(), 12u);
    }
};

TEST_P(DroppedSamples, CloseCountsWhatThePutsGaveAndTheFileDoesNotHold) {
    const Row& row = GetParam();
    mctest::ScratchDir dir;
    const std::string path = dir.Path("dropped.mp4");
    mctest::TraceCapture trace(Lib().trace, 1);
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    const std::string self = " this=" + mctest::Ptr(record);
    ASSERT_EQ(record->Open(path.c_str(), 0), RC_OK);
    Host host(record, NowMs());
    row.puts(host);
    record->Close();
    record->ReleaseReference();

    const std::string prefix = "CMediaConverter::Close, dropped samples: ";
    const Dropped& d = row.dropped;
    if (d.raw + d.h264 + d.audio + d.data == 0) {
        EXPECT_EQ(trace.Count(prefix, true), 0u);
    } else {
        EXPECT_EQ(
            trace.Count(prefix + "raw pictures = " + std::to_string(d.raw) + ", H.264 = " + std::to_string(d.h264) +
                        ", audio = " + std::to_string(d.audio) + ", data = " + std::to_string(d.data) + self),
            1u)
            << (trace.Starting(prefix).empty() ? "no count traced" : trace.Starting(prefix)[0].text);
    }

    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(host.nals - NalsIn(file.Find("share_send")), d.h264);
    EXPECT_EQ(host.pictures - SamplesIn(file.Find("video_send")), d.raw);
    EXPECT_EQ(host.data - SamplesIn(file.Find("share_dlc")) - SamplesIn(file.Find("pd_ucf")), d.data);

    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    std::vector<int> decoded;
    for (size_t i = 0; i < file.tracks.size(); ++i)
        if (file.tracks[i].avc || file.tracks[i].handler == "soun") decoded.push_back(static_cast<int>(i));
    if (!decoded.empty()) {
        EXPECT_EQ(mctest::DecodeComplaints(path, decoded), "");
    }
}

INSTANTIATE_TEST_SUITE_P(EachKind, DroppedSamples, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
