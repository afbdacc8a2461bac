// A host that uses FFmpeg itself, with its own log level and callback, keeps its own messages
// while the library records and converts, and the library's codec messages stay out of them.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "mediaconverter/mediaconverter.h"
#include "test_support.h"

namespace {

struct HostLog {
    std::mutex mutex;
    std::vector<std::string> shown;  // what the host's handler let through, formatted
    int lifted = 0;                  // messages past the most verbose level, which it drops
};
HostLog g_log;

void HostCallback(void* context, int level, const char* format, va_list args) {
    std::lock_guard lock(g_log.mutex);
    if ((level & 0xff) > av_log_get_level()) {
        if ((level & 0xff) > AV_LOG_TRACE) ++g_log.lifted;
        return;
    }
    char line[512];
    int prefix = 0;
    av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
    g_log.shown.emplace_back(line);
}

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class WaitingSink : public IConvertSink {
public:
    void OnProgress(float percent) override {
        if (percent >= 100.0f) Finish(RC_OK);
    }
    void OnError(int32_t result) override { Finish(result); }
    int32_t Wait() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return done_; });
        return result_;
    }

private:
    void Finish(int32_t result) {
        std::lock_guard lock(mutex_);
        done_ = true;
        result_ = result;
        wake_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    int32_t result_ = RC_OK;
};

// A recording of one camera and one voice, made through the library (its AAC encoder is an
// FFmpeg codec context).
void Record(const std::string& path) {
    const std::string fixture = mctest::Fixture("camera_720p.h264");
    ASSERT_FALSE(fixture.empty());
    const std::vector<mctest::AccessUnit> units = mctest::SplitAccessUnits(mctest::ReadFileBytes(fixture));
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(CreateMediaRecord(&record), RC_OK);
    ASSERT_EQ(record->Open(path.c_str(), 0), RC_OK);
    const int64_t lengthMs = static_cast<int64_t>(units.size()) * 1000 / 30;
    const int64_t base = MonotonicMs() - lengthMs - 100;  // all in the past: Close ends the last sample
    const AudioSampleFormat format{0, 1, 48000, 16, 0};
    std::vector<int16_t> pcm(960);
    int64_t audioMs = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t videoMs = static_cast<int64_t>(i) * 1000 / 30;
        for (; audioMs <= videoMs; audioMs += 20) {
            for (size_t s = 0; s < pcm.size(); ++s)
                pcm[s] = static_cast<int16_t>(
                    6000 * std::sin(0.05 * static_cast<double>(audioMs * 48 + static_cast<int64_t>(s))));
            record->PutAudioSample(static_cast<uint32_t>(base + audioMs), &format,
                                   reinterpret_cast<const uint8_t*>(pcm.data()), 1920, 0);
        }
        const VideoSampleInfo info = mctest::VideoInfo(1280, 720, true);
        record->PutVideoFrame(static_cast<uint32_t>(base + videoMs), &info, units[i].frame.data(),
                              static_cast<uint32_t>(units[i].frame.size()), STREAM_VIDEO_SEND);
    }
    record->Close();
    record->ReleaseReference();
}

// Scrambles pieces of the media data, leaving the index whole: the library's decoder complains.
void Damage(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::mt19937 random(3);
    for (int k = 0; k < 100; ++k) {
        const size_t at = mdat + 4000 + random() % (bytes.size() / 2);
        for (size_t j = 0; j < 32 && at + j < bytes.size(); ++j) bytes[at + j] = static_cast<char>(random());
    }
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(HostLogging, HostKeepsItsOwnFfmpegMessagesWhileTheLibraryRecordsAndConverts) {
    mctest::ScratchDir dir;
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(HostCallback);

    // The host's own FFmpeg work goes on meanwhile and logs through its own context.
    AVCodecContext* hostContext = avcodec_alloc_context3(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread host([&] {
        while (!stop) {
            av_log(hostContext, AV_LOG_INFO, "host message %d\n", sent.load());
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const std::string recording = dir.Path("meeting.mp4");
    Record(recording);
    Damage(recording);
    WaitingSink sink;
    IVyrMediaConverter* converter = nullptr;
    ASSERT_EQ(CreateMediaConverter(&converter, &sink), RC_OK);
    const std::string converted = dir.Path("converted.mp4");
    ASSERT_EQ(converter->ProcessConvert(recording.c_str(), converted.c_str(), 3, 3), RC_OK);
    EXPECT_EQ(sink.Wait(), RC_OK);
    converter->ReleaseReference();

    stop = true;
    host.join();
    avcodec_free_context(&hostContext);
    av_log_set_callback(av_log_default_callback);

    std::lock_guard lock(g_log.mutex);
    EXPECT_EQ(static_cast<int>(g_log.shown.size()), sent.load()) << "every host message, and only those";
    for (size_t i = 0; i < g_log.shown.size(); ++i)
        ASSERT_EQ(g_log.shown[i], "host message " + std::to_string(i) + "\n");
    EXPECT_GT(g_log.lifted, 0) << "the library's decoder did complain about the damaged file";
}

}  // namespace
