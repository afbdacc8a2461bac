// mctool demo [--out DIR]: records a meeting from media generated in code, then converts it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "demo_media.h"
#include "mediaconverter/mediaconverter.h"

namespace mctool {
namespace {

using Clock = std::chrono::steady_clock;

// Makes a recording from generated pictures and sound, then converts it, as a full run through the
// recorder and the converter. RunDemo reads the output directory and calls Demo, which creates it,
// records, lists the tracks, converts and lists again, stopping at the first failed step.
// RecordDemoMeeting does the recording on a single thread: a loop works out which source is due
// next, sleeps until that moment and pushes its data. The conversion reuses the progress bar of
// the convert command, and the listing that of the info command.
const char kHelp[] =
    "usage: mctool demo [--out DIR]\n"
    "\n"
    "Records a 12 s meeting in real time from media generated in code (two cameras, a screen share\n"
    "from 3 s to 8 s, three audio inputs) into DIR/demo_recording.mp4 (default DIR: out), prints the\n"
    "summary, and converts it into DIR/demo_converted.mp4. Existing demo files are replaced.\n"
    "Exit codes: 0 done, 1 failed, 2 usage.\n";

// Records a 12 s meeting in real time: two cameras throughout (raw pictures that the library
// encodes), a screen share from 3 s to 8 s, and three audio inputs (local and remote voices,
// the share's own sound while it runs). False when the recording could not be made or its
// summary says the file failed (a full disk, for one).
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
    // These descriptions must match the size and pixel layout of what the demo functions below put
    // into picture, because the recorder gets only raw bytes along with them.
    const RawVideoInfo camera{RAW_FORMAT_I420, 1280, 720, static_cast<float>(kCameraFps), 0};
    const RawVideoInfo share{RAW_FORMAT_BGRA, 1920, 1080, static_cast<float>(kShareFps), 0};
    const AudioSampleFormat audio{0, 1, kRate, 16, 0};
    int cameraFrames = 0, shareFrames = 0, audioFrames = 0;
    bool shareEnded = false;

    std::printf("recording a %d s meeting into %s\n", kMeetingMs / 1000, path.c_str());
    // Each source keeps its own clock, as capture devices do: audio every 20 ms, cameras every
    // 1/30 s, the share every 1/5 s while it runs.
    const auto start = Clock::now();
    // Due times are computed from the frame count and not by adding up steps, so rounding does not
    // pile up: frame 1 is due at 33.33 ms, frame 30 at exactly 1000 ms.
    auto cameraDue = [&] { return cameraFrames * 1000.0 / kCameraFps; };
    // Once the share has ended, 1e12 keeps it from being the minimum again. Before that, frame 0
    // is due at 3000 ms and frame 24 at 7800 ms; frame 25 would fall on 8000 ms, and that turn
    // ends the share instead.
    auto shareDue = [&] { return shareEnded ? 1e12 : kShareStartMs + shareFrames * 1000.0 / kShareFps; };
    for (;;) {
        // The integer division is intended: audioFrames grows by three per round, one for each
        // input, so 3 frames give round 1 and 20 ms, and 6 frames give 40 ms.
        const double audioAt = audioFrames / 3 * 20.0;
        const double next = std::min({audioAt, cameraDue(), shareDue()});
        // Audio and cameras both reach 12000 ms exactly, after 600 rounds and 360 frames, so
        // nothing is pushed at or past the end.
        if (next >= kMeetingMs) break;
        // Sleeping until a point counted from start, and not for a duration, keeps the time spent
        // making and pushing pictures from delaying what follows. When a source is already late
        // the call returns at once.
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(next * 1000)));
        // Comparing doubles with == works because std::min returns one of its inputs unchanged.
        // When several sources are due together, one is served per turn, audio first, then
        // cameras, then the share: at 3000 ms this takes three turns, the last two without a wait.
        if (next == audioAt) {
            const int ms = static_cast<int>(audioAt);
            const bool sharing = ms >= kShareStartMs && ms < kShareEndMs;
            // The index of the round's first sample, so the generated sound continues across
            // rounds: 20 ms at 48000 Hz is sample 960.
            const int64_t position = static_cast<int64_t>(ms) * kRate / 1000;
            for (int input = 0; input < 3; ++input) {
                static const double kPitch[3] = {140.0, 220.0, 330.0};
                // The 7000 sample shift per input keeps the three generated voices from running in
                // step.
                demo::SpeechFrame(kRate, kPitch[input], position + input * 7000, pcm);
                // Outside the share the third input pushes silence instead of skipping its turn,
                // which also keeps audioFrames a multiple of three for the division above.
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
            // Both cameras share one count and one due time; the picture buffer is refilled for
            // each stream, the flag telling the two pictures apart.
            for (int stream : {STREAM_VIDEO_RECV, STREAM_VIDEO_SEND}) {
                demo::CameraPicture(1280, 720, cameraFrames, stream == STREAM_VIDEO_SEND, picture);
                record->PutRawVideoSample(0, &camera, picture.data(), static_cast<uint32_t>(picture.size()), stream);
            }
            ++cameraFrames;
        } else if (next < kShareEndMs) {
            demo::SharePicture(1920, 1080, shareFrames, picture);
            record->PutRawVideoSample(0, &share, picture.data(), static_cast<uint32_t>(picture.size()),
                                      STREAM_SHARE_SEND);
            ++shareFrames;
        } else if (!shareEnded) {
            // Done once, at the planned end of the share and not at Close, so the stream stops at
            // 8 s while the cameras go on.
            record->ResetVideoStream(STREAM_SHARE_SEND, true);
            shareEnded = true;
        }
    }
    std::printf("\r  pushed %d camera pictures on two streams, %d share pictures, %d audio frames\n", cameraFrames,
                shareFrames, audioFrames);
    // The returned text is printed and searched before ReleaseReference, so it is not used once
    // the recorder may be gone.
    const char* summary = record->Close();
    std::printf("  summary: %s\n", summary ? summary : "(null)");
    std::fflush(stdout);  // the recording is finished: say so now, also into a pipe
    // A recording counts as failed when Close returns no summary or when the summary has an error
    // key; return codes of single puts are not looked at.
    const bool failed = !summary || std::strstr(summary, "\"error\":") != nullptr;
    record->ReleaseReference();
    return !failed;
}

int Demo(const std::string& outDir) {
    // An existing directory is fine, hence EEXIST. mkdir makes one level only: for a/b, a must
    // exist already.
    if (mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
        PrintError("demo", outDir + ": " + std::strerror(errno));
        return kExitFailed;
    }
    const std::string recording = outDir + "/demo_recording.mp4";
    const std::string converted = outDir + "/demo_converted.mp4";
    if (!RecordDemoMeeting(recording)) {
        PrintError("demo", "the recording failed: " + recording + " (its summary says why)");
        return kExitFailed;
    }
    PrintTrackTable(recording);
    std::printf("converting to one 1280x720 track with the audio\n");
    if (!ConvertWithProgressBar(recording, converted, 3, 3)) {
        PrintError("demo", "the conversion failed: " + converted + " was not written");
        return kExitFailed;
    }
    PrintTrackTable(converted);
    std::printf("\nplay them with:\n  ffplay %s\n  ffplay %s\n", recording.c_str(), converted.c_str());
    return 0;
}

}  // namespace

int RunDemo(Arguments& args) {
    if (args.WantsHelp()) return PrintHelp(kHelp, true);
    std::string outDir = "out";
    while (!args.Done()) {
        std::string value;
        bool missing = false;
        // A repeated --out replaces the earlier one. Anything else ends here: an unknown argument
        // is named first, while --out without a value gets the usage text alone.
        if (args.TakeOption("--out", value, missing)) {
            outDir = value;
            continue;
        }
        if (!missing) PrintError("demo", "unknown argument " + args.Peek());
        return PrintHelp(kHelp, false);
    }
    return Demo(outDir);
}

}  // namespace mctool
