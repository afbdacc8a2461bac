// The smallest real host of libmediaconverter: records three seconds of a meeting (one camera
// whose pictures the library encodes, one microphone), converts the recording with a sink that
// reports progress, and releases everything.
//
//   host [RECORDING [CONVERTED]]     default: host_recording.mp4 host_converted.mp4
//
// Build it against an installed library with CMake (find_package(mediaconverter), link
// mediaconverter::mediaconverter) or with pkg-config (pkg-config --cflags --libs mediaconverter).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "mediaconverter/mediaconverter.h"

namespace {

// The host's side of a conversion: the library calls it on its own thread.
class ConvertSink : public IConvertSink {
public:
    void OnProgress(float percent) override {
        std::printf("\rconverting: %5.1f%%", percent);
        std::fflush(stdout);
        if (percent >= 100.0f) Finish(RC_OK);
    }
    void OnError(int32_t result) override { Finish(result); }

    int32_t Wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_; });
        return result_;
    }

private:
    void Finish(int32_t result) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        result_ = result;
        done_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    int32_t result_ = RC_OK;
};

bool Record(const char* path) {
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return false;
    if (record->Open(path, 0) != RC_OK) {
        record->ReleaseReference();
        return false;
    }
    constexpr int kWidth = 640, kHeight = 360, kFps = 30, kRate = 48000, kSeconds = 3;
    const RawVideoInfo pictureInfo{RAW_FORMAT_I420, kWidth, kHeight, static_cast<float>(kFps), 0};
    const AudioSampleFormat audioFormat{0, 1, kRate, 16, 0};
    std::vector<uint8_t> picture(kWidth * kHeight * 3 / 2);
    std::vector<int16_t> pcm(kRate / 50);  // 20 ms

    // Capture devices deliver at their own pace; so does this loop: a picture every 1/30 s, a
    // PCM frame every 20 ms. A timestamp of 0 lets the library stamp the sample on arrival.
    const auto start = std::chrono::steady_clock::now();
    int pictures = 0, frames = 0;
    while (frames < kSeconds * 50) {
        const double pictureAt = pictures * 1000.0 / kFps, frameAt = frames * 20.0;
        const double next = std::min(pictureAt, frameAt);
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(next * 1000)));
        if (next == frameAt) {
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = static_cast<int16_t>(
                    8000 * std::sin(2 * 3.14159265358979 * 440.0 * (frames * pcm.size() + i) / kRate));
            record->PutAudioSample(0, &audioFormat, reinterpret_cast<const uint8_t*>(pcm.data()),
                                   static_cast<uint32_t>(pcm.size() * sizeof(int16_t)), 0);
            ++frames;
        } else {
            for (int y = 0; y < kHeight; ++y)  // a moving gradient; chroma stays grey
                for (int x = 0; x < kWidth; ++x) picture[y * kWidth + x] = static_cast<uint8_t>(x + y + 4 * pictures);
            std::fill(picture.begin() + kWidth * kHeight, picture.end(), uint8_t{128});
            record->PutRawVideoSample(0, &pictureInfo, picture.data(), static_cast<uint32_t>(picture.size()),
                                      STREAM_VIDEO_SEND);
            ++pictures;
        }
    }
    const char* summary = record->Close();  // the JSON summary, owned by the object
    std::printf("recorded %s: %s\n", path, summary);
    record->ReleaseReference();
    return true;
}

bool Convert(const char* source, const char* destination) {
    ConvertSink sink;
    IVyrMediaConverter* converter = nullptr;
    if (CreateMediaConverter(&converter, &sink) != RC_OK) return false;
    int32_t result = converter->ProcessConvert(source, destination, 3, 3);  // 1280x720
    if (result == RC_OK) result = sink.Wait();
    converter->ReleaseReference();  // the sink must outlive the converter
    std::printf("\n%s %s\n", result == RC_OK ? "converted" : "conversion failed:", destination);
    return result == RC_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const char* recording = argc > 1 ? argv[1] : "host_recording.mp4";
    const char* converted = argc > 2 ? argv[2] : "host_converted.mp4";
    set_external_trace_mask(1);  // errors and warnings on stderr (the default)
    if (!Record(recording)) {
        std::fprintf(stderr, "could not record %s\n", recording);
        return 1;
    }
    return Convert(recording, converted) ? 0 : 1;
}
