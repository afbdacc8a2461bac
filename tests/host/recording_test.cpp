// Recording real H.264 streams as a host does: the library loaded with dlopen, samples pushed
// from host threads, the finished file judged by ffprobe and ffmpeg and read back with mp4file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "mediaconverter/mediaconverter.h"
#include "player_judges.h"
#include "test_support.h"

namespace {

using mctest::AccessUnit;
using mctest::Bytes;

const mctest::HostLibrary& Lib() { return mctest::LoadHostLibrary(MC_LIBRARY_PATH); }

using mctest::NowMs;

std::vector<AccessUnit> Units(const std::string& fixture) {
    const std::string path = mctest::Fixture(fixture);
    return path.empty() ? std::vector<AccessUnit>{} : mctest::SplitAccessUnits(mctest::ReadFileBytes(path));
}

void PutFrame(IVyrMediaRecord* record, uint32_t ts, const AccessUnit& unit, uint32_t w, uint32_t h, int stream) {
    const VideoSampleInfo info = mctest::VideoInfo(w, h, false);
    EXPECT_EQ(record->PutVideoFrame(ts, &info, unit.frame.data(), static_cast<uint32_t>(unit.frame.size()), stream),
              RC_OK);
}

void PutNals(IVyrMediaRecord* record, uint32_t ts, const AccessUnit& unit, uint32_t w, uint32_t h, int stream) {
    for (size_t n = 0; n < unit.nals.size(); ++n) {
        const VideoSampleInfo info = mctest::VideoInfo(w, h, n + 1 == unit.nals.size());
        const Bytes& nal = unit.nals[n];
        EXPECT_EQ(record->PutVideoSample(ts, &info, nal.data(), static_cast<uint32_t>(nal.size()), stream), RC_OK);
    }
}

struct Source {
    const char* name;  // track name
    const std::vector<AccessUnit>* units;
    std::string fixture;
    uint32_t width, height, step;  // step: ms between access units
};

// Checks one recorded track against the stream it was made from, sample by sample. The last
// sample ends at the close, between closeStart and closeEnd.
void ExpectTrackIsSource(const mctest::FileRecord& file, const std::string& path, const Source& source, uint32_t base,
                         uint32_t closeStart, uint32_t closeEnd) {
    SCOPED_TRACE(source.name);
    size_t index = 0;
    while (index < file.tracks.size() && file.tracks[index].name != source.name) ++index;
    ASSERT_LT(index, file.tracks.size());
    const mctest::TrackRecord& t = file.tracks[index];
    const std::vector<AccessUnit>& units = *source.units;
    EXPECT_EQ(t.timeScale, 1000u);
    EXPECT_EQ(t.width, source.width);
    EXPECT_EQ(t.height, source.height);
    ASSERT_TRUE(t.avc);
    const Bytes sps = mctest::FirstNal(units, 7), pps = mctest::FirstNal(units, 8);
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(t.sps, std::vector<Bytes>{sps});
    EXPECT_EQ(t.pps, std::vector<Bytes>{pps});
    EXPECT_EQ(t.profile, sps[1]);
    EXPECT_EQ(t.compatibility, sps[2]);
    EXPECT_EQ(t.level, sps[3]);
    EXPECT_EQ(t.lengthSize, 4u);
    ASSERT_EQ(t.samples.size(), units.size());
    size_t syncs = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.samples[i].bytes, mctest::RecordedSample(units[i]));
        EXPECT_EQ(t.samples[i].sync, mctest::IsKeyframe(units[i]));
        syncs += mctest::IsKeyframe(units[i]);
        if (i + 1 < units.size()) {
            EXPECT_EQ(t.samples[i].duration, source.step);
        }
    }
    EXPECT_GE(syncs, 2u);
    const uint32_t last = base + static_cast<uint32_t>(units.size() - 1) * source.step;
    EXPECT_GE(t.samples.back().duration, closeStart - last);
    EXPECT_LE(t.samples.back().duration, closeEnd - last);
    EXPECT_EQ(mctest::FrameMd5(path, static_cast<int>(index)), mctest::FrameMd5(source.fixture));
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().ok) << Lib().error;
        ASSERT_EQ(Lib().createRecord(&record_), RC_OK);
    }
    void TearDown() override {
        if (record_) record_->ReleaseReference();
    }
    IVyrMediaRecord* record_ = nullptr;
    mctest::ScratchDir dir_;
};

// A camera stream (720p Baseline) and a screen stream (1080p High, keyframes past the nominal
// buffer) from two host threads at once, each as whole frames into one track and NAL unit by
// NAL unit into another.
TEST_F(Recording, TwoHostThreadsRecordRealStreamsBitExact) {
    const std::vector<AccessUnit> camera = Units("camera_720p.h264");
    const std::vector<AccessUnit> screen = Units("screen_1080p.h264");
    ASSERT_EQ(camera.size(), 60u);
    ASSERT_EQ(screen.size(), 30u);
    ASSERT_GT(screen[0].frame.size(), 622080u);
    const std::string path = dir_.Path("meeting.mp4");
    mctest::TraceCapture trace(Lib().trace, 1);
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    const uint32_t base = NowMs() - 2500;
    std::latch start(2);
    // The threads run at once but keep step in media time, as live sources do: neither gets
    // more than a frame ahead of the other, so the file interleaves the streams as a meeting
    // does (a tool probing the start of the file finds every stream there).
    // Each thread publishes the media time of the next unit it will put.
    std::atomic<uint32_t> cameraAt{0}, screenAt{0};
    auto waitFor = [](const std::atomic<uint32_t>& other, uint32_t mediaTime) {
        while (other.load() < mediaTime) std::this_thread::yield();
    };
    std::thread cameraThread([&] {
        start.arrive_and_wait();
        for (size_t i = 0; i < camera.size(); ++i) {
            const uint32_t offset = static_cast<uint32_t>(i) * 33;
            waitFor(screenAt, offset);
            PutFrame(record_, base + offset, camera[i], 1280, 720, STREAM_VIDEO_SEND);
            PutNals(record_, base + offset, camera[i], 1280, 720, STREAM_VIDEO_RECV);
            cameraAt = offset + 33;
        }
        cameraAt = UINT32_MAX;
    });
    std::thread screenThread([&] {
        start.arrive_and_wait();
        for (size_t i = 0; i < screen.size(); ++i) {
            const uint32_t offset = static_cast<uint32_t>(i) * 67;
            waitFor(cameraAt, offset);
            PutNals(record_, base + offset, screen[i], 1920, 1080, STREAM_SHARE_SEND);
            PutFrame(record_, base + offset, screen[i], 1920, 1080, STREAM_SHARE_RECV);
            screenAt = offset + 67;
        }
        screenAt = UINT32_MAX;
    });
    cameraThread.join();
    screenThread.join();
    const uint32_t closeStart = NowMs();
    const std::string summary = record_->Close();
    const uint32_t closeEnd = NowMs();

    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.timeScale, 1000u);
    ASSERT_EQ(file.tracks.size(), 4u);
    const Source sources[] = {
        {"video_send", &camera, mctest::Fixture("camera_720p.h264"), 1280, 720, 33},
        {"video_recv", &camera, mctest::Fixture("camera_720p.h264"), 1280, 720, 33},
        {"share_send", &screen, mctest::Fixture("screen_1080p.h264"), 1920, 1080, 67},
        {"share_recv", &screen, mctest::Fixture("screen_1080p.h264"), 1920, 1080, 67},
    };
    for (const Source& source : sources) ExpectTrackIsSource(file, path, source, base, closeStart, closeEnd);

    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    EXPECT_EQ(mctest::DecodeComplaints(path, {0, 1, 2, 3}), "");
    EXPECT_EQ(mctest::PlayerComplaints(path), "");
    // Keyframes grew the screen streams' buffers; nothing was dropped or mistimed.
    EXPECT_GE(trace.Count("CMediaConverter::_putVideoSample(), sample buffer grown, m_samplePos=", true), 2u);
    for (const mctest::TraceLine& line : trace.Lines()) EXPECT_NE(line.level, 0) << line.text;

    EXPECT_TRUE(mctest::IsJson(summary)) << summary;
    size_t at = 0, videos = 0;
    while ((at = summary.find("\"type\":\"video\"", at)) != std::string::npos) ++videos, ++at;
    EXPECT_EQ(videos, 4u) << summary;
    EXPECT_NE(summary.find("\"fs\":\" 1920x1080 \""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"fs\":\" 1280x720 \""), std::string::npos) << summary;
}

// A host whose clock runs ahead of the recorder's stamps its last picture at or after the
// moment the recording closes: the picture still lasts (as long as the one before it), so a
// player that ends the track at its duration shows it too.
TEST_F(Recording, ALastPictureStampedPastTheCloseStillShows) {
    const std::vector<AccessUnit> units = Units("small_240p.h264");
    ASSERT_FALSE(units.empty());
    const std::string path = dir_.Path("ahead.mp4");
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    const uint32_t base = NowMs() + 2000;
    for (size_t i = 0; i < units.size(); ++i)
        PutFrame(record_, base + static_cast<uint32_t>(i) * 33, units[i], 320, 240, STREAM_VIDEO_SEND);
    record_->Close();

    const mctest::FileRecord file = mctest::ReadRecording(path);
    const mctest::TrackRecord* video = file.Find("video_send");
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(video->samples.size(), units.size());
    EXPECT_EQ(video->samples.back().duration, 33u);
    EXPECT_EQ(mctest::PlayerComplaints(path), "");
}

// The destructor closes the recording: the file is finished and plays.
TEST_F(Recording, ReleasingTheLastReferenceFinishesTheFile) {
    const std::vector<AccessUnit> small = Units("small_240p.h264");
    ASSERT_EQ(small.size(), 12u);
    const std::string path = dir_.Path("released.mp4");
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    for (size_t i = 0; i < small.size(); ++i)
        PutFrame(record_, NowMs() - 5000 + static_cast<uint32_t>(i) * 33, small[i], 320, 240, STREAM_VIDEO_RECV);
    EXPECT_EQ(record_->ReleaseReference(), 0u);  // the worker may still hold samples
    record_ = nullptr;

    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].samples.size(), small.size());
    EXPECT_EQ(mctest::FrameMd5(path), mctest::FrameMd5(mctest::Fixture("small_240p.h264")));
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

// One object, two recordings: nothing of the first leaks into the second.
TEST_F(Recording, OpenCloseOpenCloseMakesTwoGoodFiles) {
    const std::vector<AccessUnit> small = Units("small_240p.h264");
    ASSERT_EQ(small.size(), 12u);
    const std::string paths[2] = {dir_.Path("first.mp4"), dir_.Path("second.mp4")};
    const Bytes data = {1, 2, 3};
    const DataSampleSize size{16, 16};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(record_->Open(paths[round].c_str(), 0), RC_OK);
        // A second Open is refused and creates nothing.
        const std::string other = dir_.Path("other.mp4");
        EXPECT_EQ(record_->Open(other.c_str(), 0), RC_ALREADY_OPEN);
        EXPECT_TRUE(mctest::ReadFileBytes(other).empty());
        const uint32_t base = NowMs() - 5000;
        for (size_t i = 0; i < small.size(); ++i) {
            PutNals(record_, base + static_cast<uint32_t>(i) * 33, small[i], 320, 240, STREAM_SHARE_LEGACY);
            record_->PutDataSample(base + static_cast<uint32_t>(i) * 33, &size, data.data(), 3, 1);
        }
        const std::string summary = record_->Close();
        EXPECT_TRUE(mctest::IsJson(summary)) << summary;
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const mctest::FileRecord file = mctest::ReadRecording(path);
        ASSERT_EQ(file.tracks.size(), 2u);
        const mctest::TrackRecord* video = file.Find("share_legacy");
        const mctest::TrackRecord* dataTrack = file.Find("pd_ucf");
        ASSERT_TRUE(video && dataTrack);
        EXPECT_EQ(video->sps.size(), 1u);
        EXPECT_EQ(video->pps.size(), 1u);
        EXPECT_EQ(video->samples.size(), small.size());
        EXPECT_EQ(dataTrack->samples.size(), small.size());
        EXPECT_EQ(mctest::FrameMd5(path, video == &file.tracks[0] ? 0 : 1),
                  mctest::FrameMd5(mctest::Fixture("small_240p.h264")));
        EXPECT_EQ(mctest::ProbeComplaints(path), "");
    }
}

// Nothing recorded: a valid file without tracks and the summary of its empty listing.
TEST_F(Recording, EmptyRecordingIsAValidFile) {
    const std::string path = dir_.Path("empty.mp4");
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    const char* summary = record_->Close();
    EXPECT_STREQ(summary, "{\"streams\":[]}");
    const mctest::FileRecord file = mctest::ReadRecording(path);
    EXPECT_TRUE(file.opened);
    EXPECT_TRUE(file.tracks.empty());
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

// Close drains the queue: every sample handed over before it is in the file.
TEST_F(Recording, NothingPostedBeforeCloseIsLost) {
    const std::vector<AccessUnit> small = Units("small_240p.h264");
    ASSERT_EQ(small.size(), 12u);
    const std::string path = dir_.Path("drain.mp4");
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    constexpr int kRepeats = 50;
    constexpr int kData = 2000;
    const uint32_t base = NowMs() - 100000;
    const DataSampleSize size{4, 4};
    std::thread data([&] {
        for (int i = 0; i < kData; ++i) {
            const uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            record_->PutDataSample(base + static_cast<uint32_t>(i), &size, bytes, 2, 0);
        }
    });
    for (int r = 0; r < kRepeats; ++r) {
        for (size_t i = 0; i < small.size(); ++i)
            PutFrame(record_, base + static_cast<uint32_t>(r * small.size() + i) * 33, small[i], 320, 240,
                     STREAM_VIDEO_SEND);
    }
    data.join();
    record_->Close();

    const mctest::FileRecord file = mctest::ReadRecording(path);
    const mctest::TrackRecord* video = file.Find("video_send");
    const mctest::TrackRecord* dataTrack = file.Find("share_dlc");
    ASSERT_TRUE(video && dataTrack);
    EXPECT_EQ(video->samples.size(), kRepeats * small.size());
    ASSERT_EQ(dataTrack->samples.size(), static_cast<size_t>(kData));
    for (int i = 0; i < kData; ++i) {
        ASSERT_EQ(dataTrack->samples[i].bytes, (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)})) << i;
    }
    EXPECT_EQ(mctest::DecodeComplaints(path, {video == &file.tracks[0] ? 0 : 1}), "");
}

// A host thread that goes on putting while another closes: its late samples are dropped,
// nothing crashes, and the file is finished.
TEST_F(Recording, PutsRacingCloseAreDroppedSafely) {
    const std::vector<AccessUnit> small = Units("small_240p.h264");
    ASSERT_EQ(small.size(), 12u);
    const std::string path = dir_.Path("race.mp4");
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    std::atomic<bool> closed{false};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        const DataSampleSize size{2, 2};
        const uint8_t bytes[3] = {1, 2, 3};
        const uint32_t base = NowMs() - 100000;
        const VideoSampleInfo info = mctest::VideoInfo(320, 240, false);
        // Runs on until well after Close has returned: once it has, no sample is queued.
        for (int i = 0, after = 0; after < 2000; ++i) {
            const uint32_t ts = base + static_cast<uint32_t>(i) * 33;
            const bool wasClosed = closed.load();
            const Bytes& frame = small[static_cast<size_t>(i) % small.size()].frame;
            const int32_t video =
                record_->PutVideoFrame(ts, &info, frame.data(), static_cast<uint32_t>(frame.size()), STREAM_VIDEO_RECV);
            const int32_t data = record_->PutDataSample(ts, &size, bytes, 3, 1);
            for (int32_t result : {video, data}) {
                if (wasClosed)
                    EXPECT_EQ(result, RC_SAMPLE_NOT_QUEUED);
                else
                    EXPECT_TRUE(result == RC_OK || result == RC_SAMPLE_NOT_QUEUED) << result;
            }
            fed.fetch_add(1);
            if (wasClosed) ++after;
        }
    });
    while (fed.load() < 100) std::this_thread::yield();
    record_->Close();
    closed = true;
    feeder.join();
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

// Open and Close of one object from two threads at once, while a third puts: they take turns,
// every file that was opened is finished, and nothing crashes.
TEST_F(Recording, OpenAndCloseFromTwoThreadsAtOnceTakeTurns) {
    constexpr int kRounds = 25;
    std::vector<std::string> opened[2];
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const DataSampleSize size{2, 2};
        const uint8_t bytes[3] = {1, 2, 3};
        for (uint32_t ts = 1; !stop.load(); ++ts) {
            const int32_t result = record_->PutDataSample(ts, &size, bytes, 3, 0);
            EXPECT_TRUE(result == RC_OK || result == RC_SAMPLE_NOT_QUEUED) << result;
        }
    });
    auto run = [&](int side) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string path = dir_.Path("turns_" + std::to_string(side) + "_" + std::to_string(round) + ".mp4");
            const int32_t result = record_->Open(path.c_str(), 0);
            EXPECT_TRUE(result == RC_OK || result == RC_ALREADY_OPEN) << result;
            if (result == RC_OK) opened[side].push_back(path);
            const char* summary = record_->Close();
            ASSERT_NE(summary, nullptr);
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    stop = true;
    feeder.join();
    size_t files = 0;
    for (const auto& paths : opened) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(mctest::ReadRecording(path).opened);
            ++files;
        }
    }
    EXPECT_GE(files, 1u);
}

// A full disk: after the container's "write failed" line every put of that object returns
// RC_WRITE_FAILED until Close, whose summary says so; a second object recording at the same
// time to a healthy file never hears of it; the object records cleanly afterwards.
TEST_F(Recording, WriteFailureIsTheObjectsOwnAndReportedByEveryLaterPut) {
    const std::vector<AccessUnit> screen = Units("screen_1080p.h264");
    ASSERT_GE(screen.size(), 2u);
    mctest::TraceCapture trace(Lib().trace, 0);
    IVyrMediaRecord* healthy = nullptr;
    ASSERT_EQ(Lib().createRecord(&healthy), RC_OK);
    const std::string healthyPath = dir_.Path("healthy.mp4");
    ASSERT_EQ(healthy->Open(healthyPath.c_str(), 0), RC_OK);
    ASSERT_EQ(record_->Open("/dev/full", 0), RC_OK);
    const DataSampleSize size{1, 1};
    const uint8_t byte = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> healthyFailures{0};
    std::thread other([&] {
        for (uint32_t ts = 1; !stop.load(); ++ts) {
            if (healthy->PutDataSample(ts, &size, &byte, 1, 0) != RC_OK) healthyFailures.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The keyframe is written (and fails) when the next access unit begins; the failure may
    // come back from one of the second unit's puts or from a later one.
    for (const auto& [ts, unit] : {std::pair{1000u, &screen[0]}, std::pair{1067u, &screen[1]}}) {
        for (size_t n = 0; n < unit->nals.size(); ++n) {
            const VideoSampleInfo info = mctest::VideoInfo(1920, 1080, n + 1 == unit->nals.size());
            const Bytes& nal = unit->nals[n];
            const int32_t result =
                record_->PutVideoSample(ts, &info, nal.data(), static_cast<uint32_t>(nal.size()), STREAM_SHARE_SEND);
            EXPECT_TRUE(result == RC_OK || result == RC_WRITE_FAILED) << result;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // A sample on an index with no slot: posts, writes nothing.
    while (record_->PutDataSample(1, &size, &byte, 1, 9) != RC_WRITE_FAILED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(record_->PutDataSample(1, &size, &byte, 1, 9), RC_WRITE_FAILED) << i;
    stop = true;
    other.join();
    EXPECT_EQ(healthyFailures.load(), 0);
    bool lineSeen = false;
    for (const mctest::TraceLine& line : trace.Lines())
        lineSeen = lineSeen ||
                   (line.module == "mp4v2" && line.level == 0 && line.text.find("write failed") != std::string::npos);
    EXPECT_TRUE(lineSeen);
    const std::string summary = record_->Close();
    EXPECT_TRUE(mctest::IsJson(summary)) << summary;
    EXPECT_NE(summary.find("\"error\":\"write failed: No space left on device\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"streams\":[{"), std::string::npos) << summary;  // the track that was begun
    EXPECT_EQ(trace.Count("CMediaConverter::Close, a write of the recording failed", true), 1u);
    const std::string healthySummary = healthy->Close();
    EXPECT_EQ(healthySummary.find("error"), std::string::npos) << healthySummary;
    healthy->ReleaseReference();
    EXPECT_EQ(mctest::ProbeComplaints(healthyPath), "");

    const std::string path = dir_.Path("after_failure.mp4");
    ASSERT_EQ(record_->Open(path.c_str(), 0), RC_OK);
    EXPECT_EQ(record_->PutDataSample(1, &size, &byte, 1, 0), RC_OK);
    EXPECT_EQ(std::string(record_->Close()).find("error"), std::string::npos);
}

}  // namespace
