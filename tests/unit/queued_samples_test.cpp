// What waits for a component's worker is bounded: H.264, audio and data by bytes (a put past
// the limit is refused and says so), raw pictures by a few per stream (the newest kept); what
// was dropped is counted in the Close trace.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cm_clock.h"
#include "queued_samples_test_access.h"
#include "recorder.h"
#include "test_support.h"

namespace {

using mctest::Bytes;
using vyr::CQueuedSamples;
using vyr::QueuedSamplesTestAccess;

Bytes Nal(uint8_t header, size_t size) {
    Bytes nal(size, 0xA5);
    nal[0] = header;
    return nal;
}

TEST(QueuedSamples, AStalledWorkerBoundsWhatWaitsAndEveryLossIsReported) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("stalled.mp4");
    mctest::TraceCapture trace(mctest::kComponentTrace, 1);
    const Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0x11, 0xE8, 0x0B}, pps = {0x68, 0xEE, 0x22, 0x80};
    const Bytes idr = Nal(0x65, 4u << 20);
    constexpr int kPictures = 10;
    const std::vector<uint8_t> picture(64 * 36 * 3 / 2, 0x80);
    const RawVideoInfo raw{RAW_FORMAT_I420, 64, 36, 30.0f, 0};
    const uint32_t base = cm_now_ms<tick_policy>() - 100000;
    int accepted = 0, refused = 0;
    {
        mctest::Recorder rec(path);
        ASSERT_EQ(rec.Nal(base, sps, 1920, 1080, false), RC_OK);
        ASSERT_EQ(rec.Nal(base, pps, 1920, 1080, false), RC_OK);
        std::promise<void> stall = QueuedSamplesTestAccess::StallWorker(rec.operator->());
        for (int i = 0; i < 100 && refused < 3; ++i) {
            const int32_t result = rec.Nal(base + 40 * static_cast<uint32_t>(accepted), idr, 1920, 1080, true);
            ASSERT_TRUE(result == RC_OK || result == RC_SAMPLE_NOT_QUEUED) << result;
            (result == RC_OK ? accepted : refused) += 1;
            // Once refused, a sample of the same size stays refused while the worker is held.
            if (refused) {
                EXPECT_EQ(result, RC_SAMPLE_NOT_QUEUED) << i;
            }
        }
        EXPECT_LE(QueuedSamplesTestAccess::QueuedBytes(rec.operator->()), CQueuedSamples::kMaxQueuedBytes);
        EXPECT_GE(static_cast<size_t>(accepted + 1) * idr.size(), CQueuedSamples::kMaxQueuedBytes - 2 * idr.size());
        // Raw pictures are not refused: each replaces the oldest waiting one of its stream.
        for (int i = 0; i < kPictures; ++i)
            EXPECT_EQ(rec->PutRawVideoSample(base + 33 * static_cast<uint32_t>(i), &raw, picture.data(),
                                             static_cast<uint32_t>(picture.size()), STREAM_VIDEO_RECV),
                      RC_OK);
        stall.set_value();
        // Once the worker has caught up, the queue takes samples again.
        while (QueuedSamplesTestAccess::QueuedBytes(rec.operator->()) != 0) std::this_thread::yield();
        EXPECT_EQ(rec.Nal(base + 40 * static_cast<uint32_t>(accepted), idr, 1920, 1080, true), RC_OK);
        ++accepted;
        rec.Close();
    }
    EXPECT_EQ(refused, 3);
    const mctest::FileRecord file = mctest::ReadRecording(path);
    const mctest::TrackRecord* video = file.Find("video_send");
    const mctest::TrackRecord* pictures = file.Find("video_recv");
    ASSERT_TRUE(video && pictures);
    EXPECT_EQ(video->samples.size(), static_cast<size_t>(accepted));
    ASSERT_EQ(pictures->samples.size(), static_cast<size_t>(CQueuedSamples::kRawPicturesPerStream));
    EXPECT_EQ(trace.Count("CMediaConverter::Close, dropped samples: raw pictures = " +
                              std::to_string(kPictures - CQueuedSamples::kRawPicturesPerStream) +
                              ", H.264 = 3, audio = 0, data = 0 this=",
                          true),
              1u);
}

}  // namespace
