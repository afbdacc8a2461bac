// mctool: the library's command-line program.
//   mctool demo [--out DIR]                 record a meeting from generated media, then convert it
//   mctool convert SRC DST [minR [maxR]]    convert a recording
//   mctool info FILE                        list the tracks of an MP4 file
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_media.h"
#include "mediaconverter/mediaconverter.h"
#include "mp4file/mp4file.h"

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
    std::fprintf(stderr,
                 "usage:\n"
                 "  mctool demo [--out DIR]               record a 12 s meeting from generated media and convert it\n"
                 "  mctool convert SRC DST [minR [maxR]]  convert a recording (resolution codes 0..5, default 3 3)\n"
                 "  mctool info FILE                      list the tracks of an MP4 file\n");
    return 2;
}

// Shows the conversion's progress as a bar and wakes the waiting thread at the end.
class ProgressBar : public IConvertSink {
public:
    void OnProgress(float percent) override {
        std::lock_guard lock(mutex_);
        const int filled = static_cast<int>(percent / 2.5f);
        std::printf("\r  [%-40.*s] %5.1f%%", filled, "########################################", percent);
        std::fflush(stdout);
        if (percent >= 100.0f) {
            std::printf("\n");
            done_ = true;
            wake_.notify_all();
        }
    }
    void OnError(int32_t result) override {
        std::lock_guard lock(mutex_);
        std::printf("\n  conversion failed: 0x%08X\n", static_cast<unsigned>(result));
        failed_ = done_ = true;
        wake_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return done_; });
        return !failed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool failed_ = false;
};

bool Convert(const std::string& src, const std::string& dst, int minR, int maxR) {
    ProgressBar progress;
    IVyrMediaConverter* converter = nullptr;
    if (CreateMediaConverter(&converter, &progress) != RC_OK) return false;
    const auto start = Clock::now();
    bool ok = converter->ProcessConvert(src.c_str(), dst.c_str(), minR, maxR) == RC_OK && progress.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    converter->ReleaseReference();
    if (ok) std::printf("  converted in %.1f s: %s\n", seconds, dst.c_str());
    return ok;
}

void PrintInfo(const std::string& path) {
    MP4FileHandle file = MP4Read(path.c_str());
    if (!file) {
        std::printf("  %s: not a readable MP4 file\n", path.c_str());
        return;
    }
    if (char* info = MP4Info(file, 0)) {
        std::printf("%s", info);
        MP4Free(info);
    }
    MP4Close(file, 0);
}

// Records a 12 s meeting in real time: two cameras throughout (raw pictures that the library
// encodes), a screen share from 3 s to 8 s, and three audio inputs (local and remote voices,
// the share's own sound while it runs).
bool RecordDemoMeeting(const std::string& path) {
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return false;
    if (record->Open(path.c_str(), 0) != RC_OK) {
        record->ReleaseReference();
        return false;
    }
    constexpr int kMeetingMs = 12000, kShareStartMs = 3000, kShareEndMs = 8000;
    constexpr int kCameraFps = 30, kShareFps = 5, kRate = 48000;
    std::vector<uint8_t> picture;
    std::vector<int16_t> pcm;
    const RawVideoInfo camera{RAW_FORMAT_I420, 1280, 720, static_cast<float>(kCameraFps), 0};
    const RawVideoInfo share{RAW_FORMAT_BGRA, 1920, 1080, static_cast<float>(kShareFps), 0};
    const AudioSampleFormat audio{0, 1, kRate, 16, 0};
    int cameraFrames = 0, shareFrames = 0, audioFrames = 0;
    bool shareEnded = false;

    std::printf("recording a %d s meeting into %s\n", kMeetingMs / 1000, path.c_str());
    // Each source keeps its own clock, as capture devices do: audio every 20 ms, cameras every
    // 1/30 s, the share every 1/5 s while it runs.
    const auto start = Clock::now();
    auto cameraDue = [&] { return cameraFrames * 1000.0 / kCameraFps; };
    auto shareDue = [&] { return shareEnded ? 1e12 : kShareStartMs + shareFrames * 1000.0 / kShareFps; };
    for (;;) {
        const double audioAt = audioFrames / 3 * 20.0;
        const double next = std::min({audioAt, cameraDue(), shareDue()});
        if (next >= kMeetingMs) break;
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(next * 1000)));
        if (next == audioAt) {
            const int ms = static_cast<int>(audioAt);
            const bool sharing = ms >= kShareStartMs && ms < kShareEndMs;
            const int64_t position = static_cast<int64_t>(ms) * kRate / 1000;
            for (int input = 0; input < 3; ++input) {
                static const double kPitch[3] = {140.0, 220.0, 330.0};
                demo::SpeechFrame(kRate, kPitch[input], position + input * 7000, pcm);
                if (input == 2 && !sharing) std::fill(pcm.begin(), pcm.end(), int16_t{0});
                record->PutAudioSample(0, &audio, reinterpret_cast<const uint8_t*>(pcm.data()),
                                       static_cast<uint32_t>(pcm.size() * 2), input);
                ++audioFrames;
            }
            if (ms % 1000 == 0) {
                std::printf("\r  %2d s", ms / 1000);
                std::fflush(stdout);
            }
        } else if (next == cameraDue()) {
            for (int stream : {STREAM_VIDEO_RECV, STREAM_VIDEO_SEND}) {
                demo::CameraPicture(1280, 720, cameraFrames, stream == STREAM_VIDEO_SEND, picture);
                record->PutRawVideoSample(0, &camera, picture.data(), static_cast<uint32_t>(picture.size()), stream);
            }
            ++cameraFrames;
        } else if (next < kShareEndMs) {
            demo::SharePicture(1920, 1080, shareFrames, picture);
            record->PutRawVideoSample(0, &share, picture.data(), static_cast<uint32_t>(picture.size()), STREAM_SHARE_SEND);
            ++shareFrames;
        } else if (!shareEnded) {
            record->ResetVideoStream(STREAM_SHARE_SEND, true);
            shareEnded = true;
        }
    }
    std::printf("\r  pushed %d camera pictures on two streams, %d share pictures, %d audio frames\n", cameraFrames,
                shareFrames, audioFrames);
    const char* summary = record->Close();
    std::printf("  summary: %s\n", summary ? summary : "(null)");
    record->ReleaseReference();
    return true;
}

int Demo(const std::string& outDir) {
    mkdir(outDir.c_str(), 0755);
    const std::string recording = outDir + "/demo_recording.mp4";
    const std::string converted = outDir + "/demo_converted.mp4";
    if (!RecordDemoMeeting(recording)) {
        std::fprintf(stderr, "could not record %s\n", recording.c_str());
        return 1;
    }
    PrintInfo(recording);
    std::printf("converting to one 1280x720 track with the audio\n");
    if (!Convert(recording, converted, 3, 3)) return 1;
    PrintInfo(converted);
    std::printf("\nplay them with:\n  ffplay %s\n  ffplay %s\n", recording.c_str(), converted.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "demo") {
        std::string outDir = "out";
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
                outDir = argv[++i];
            else
                return Usage();
        }
        return Demo(outDir);
    }
    if (command == "convert" && argc >= 4) {
        const int minR = argc > 4 ? std::atoi(argv[4]) : 3;
        const int maxR = argc > 5 ? std::atoi(argv[5]) : 3;
        return Convert(argv[2], argv[3], minR, maxR) ? 0 : 1;
    }
    if (command == "info" && argc == 3) {
        PrintInfo(argv[2]);
        return 0;
    }
    return Usage();
}
