/*
 * Plays a scripted meeting of flashing pictures and beeps into a recorder in real time, then
 * measures in the finished file how far each flash lies from its beep. The script is the shared
 * reference: the same event and presence tests drive the recording and the list of flashes a
 * stream should show. On the measuring side ffmpeg's log is parsed into picture brightness and
 * silence edges, which become onset times in seconds, and these are compared event by event.
 */
#include "flash_beep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace mctest {

namespace {

constexpr uint32_t kPictureMs = 40;  // 25 fps
// Pictures are sent from inside the audio loop, so kPictureMs must stay a multiple of this step;
// at 20 and 40, every second audio frame brings pictures.
constexpr uint32_t kAudioFrameMs = 20;
constexpr int kRate = 48000;
constexpr int kWidth = 320, kHeight = 240;

// The end is exclusive: an event at 1000 lasting 100 covers 1000 to 1099.
bool InEvent(const FlashBeepMeeting& m, uint32_t t) {
    for (uint32_t e : m.eventsMs)
        if (t >= e && t < e + m.eventLengthMs) return true;
    return false;
}

bool Present(const FlashBeepStream& s, uint32_t t) {
    for (const Presence& p : s.presence)
        if (t >= p.from && t < p.to) return true;
    return false;
}

// I420 layout: 76800 luma bytes, then two quarter-size chroma planes, 115200 bytes in all. Chroma
// stays at the neutral 128, so the picture is plain grey.
std::vector<uint8_t> Picture(uint8_t luma) {
    std::vector<uint8_t> picture(size_t{kWidth} * kHeight * 3 / 2, 128);
    std::fill(picture.begin(), picture.begin() + kWidth * kHeight, luma);
    return picture;
}

uint32_t TickMs() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sleeps until the wall clock's milliseconds within the second equal phaseMs; a negative value
// skips the wait. Adding 1000 keeps the remainder from going negative: phase 200 at 700 ms gives
// 500.
void WaitForPhase(int phaseMs) {
    if (phaseMs < 0) return;
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const long wait = (phaseMs - ms + 1000) % 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

// NAN marks a missing key, so callers must test with isnan, as NAN compares unequal even to
// itself.
double Number(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + key.size(), nullptr);
}

}  // namespace

// Blocks for about the meeting's whole duration.
void RecordFlashBeep(IVyrMediaRecord* record, const FlashBeepMeeting& m) {
    const std::vector<uint8_t> white = Picture(235);
    std::vector<std::vector<uint8_t>> steady;
    for (const FlashBeepStream& s : m.video) steady.push_back(Picture(s.steadyLuma));
    const AudioSampleFormat format{0, 1, kRate, 16, 0};
    const RawVideoInfo info{RAW_FORMAT_I420, kWidth, kHeight, 25.0f, 0};
    WaitForPhase(m.wallClockPhaseMs);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t base = TickMs();  // the one clock of every stream's timestamps
    std::vector<bool> shown(m.video.size(), false);
    for (uint32_t t = 0; t < m.durationMs; t += kAudioFrameMs) {
        // Each deadline counts from the start, so time spent in the recorder's calls doesn't add
        // up to drift.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
        std::vector<int16_t> pcm(kRate * kAudioFrameMs / 1000, 0);
        for (size_t i = 0; i < pcm.size(); ++i) {
            // Tested per sample, so a beep can begin inside a frame, while a flash waits for the
            // next picture: an event at 1010 beeps at 1010 but flashes at 1040. Restarting the
            // sine at i = 0 makes no click, since 20 ms holds exactly 20 cycles of 1 kHz.
            const double at = t + i * 1000.0 / kRate;
            if (InEvent(m, static_cast<uint32_t>(at)))
                pcm[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
        }
        record->PutAudioSample(base + t, &format, reinterpret_cast<const uint8_t*>(pcm.data()),
                               static_cast<uint32_t>(pcm.size() * 2), 0);
        if (t % kPictureMs != 0) continue;
        for (size_t s = 0; s < m.video.size(); ++s) {
            const bool present = Present(m.video[s], t);
            // Reset once, on the first picture time after the stream leaves, not on every absent
            // one.
            if (shown[s] && !present) record->ResetVideoStream(m.video[s].streamIndex, true);
            shown[s] = present;
            if (!present) continue;
            const std::vector<uint8_t>& picture = m.video[s].flashes && InEvent(m, t) ? white : steady[s];
            record->PutRawVideoSample(base + t, &info, picture.data(), static_cast<uint32_t>(picture.size()),
                                      m.video[s].streamIndex);
        }
    }
}

std::vector<uint32_t> ExpectedFlashes(const FlashBeepMeeting& m, const FlashBeepStream& s) {
    std::vector<uint32_t> flashes;
    for (uint32_t e : m.eventsMs)
        if (s.flashes && Present(s, e)) flashes.push_back(e);
    return flashes;
}

std::vector<PictureLuma> PictureLumas(const std::string& file, int videoStreamIndex) {
    // The showinfo filter logs one line per picture to stderr, and -copyts keeps the file's own
    // timestamps. The index counts all of the file's streams, not just video.
    const RunResult r = Run("ffmpeg -nostdin -hide_banner -copyts -i '" + file +
                            "' -map 0:" + std::to_string(videoStreamIndex) + " -vf showinfo -f null -");
    std::vector<PictureLuma> pictures;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pts_time:") == std::string::npos || line.find("mean:[") == std::string::npos) continue;
        // The mean list starts with the luma plane, and parsing stops after that first number.
        pictures.push_back({Number(line, "pts_time:"), Number(line, "mean:[")});
    }
    return pictures;
}

std::vector<double> FlashOnsets(const std::string& file, int videoStreamIndex) {
    std::vector<double> onsets;
    bool wasWhite = false;
    for (const PictureLuma& picture : PictureLumas(file, videoStreamIndex)) {
        // White pictures have luma 235, so a stream's steady luma must not exceed 128 or its
        // flashes can't be told apart.
        const bool white = picture.mean > 128;
        if (white && !wasWhite) onsets.push_back(picture.seconds);
        wasWhite = white;
    }
    return onsets;
}

std::vector<double> BeepOnsets(const std::string& file) {
    // A beep starts where a silence ends. Only gaps of at least 50 ms count as silence, so the
    // sine's zero crossings don't split a beep.
    const RunResult r = Run("ffmpeg -nostdin -hide_banner -copyts -i '" + file +
                            "' -map 0:a:0 -af silencedetect=n=-20dB:d=0.05 -f null -");
    std::vector<double> onsets;
    bool soundFollows = true;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        const double end = Number(line, "silence_end: ");
        if (!std::isnan(end)) onsets.push_back(end);
        if (!std::isnan(end)) soundFollows = false;
        if (line.find("silence_start: ") != std::string::npos) soundFollows = true;
    }
    // The end of the stream ends a silence too, with no sound after it.
    if (!soundFollows && !onsets.empty()) onsets.pop_back();
    return onsets;
}

// Returns -1 when the number of flashes or beeps differs from the script, so callers must rule
// that out before applying an upper limit.
double WorstLipSyncMs(const FlashBeepMeeting& m, const FlashBeepStream& stream, const std::vector<double>& flashes,
                      const std::vector<double>& beeps) {
    const std::vector<uint32_t> expected = ExpectedFlashes(m, stream);
    if (flashes.size() != expected.size() || beeps.size() != m.eventsMs.size()) return -1;
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Flashes are matched in order, beeps by event index, because a stream may miss events. If
        // it shows only the second of two, flashes[0] pairs with beeps[1]; 3.04 s against 3.01 s
        // gives 30 ms.
        const size_t event =
            static_cast<size_t>(std::find(m.eventsMs.begin(), m.eventsMs.end(), expected[i]) - m.eventsMs.begin());
        worst = std::max(worst, std::fabs(flashes[i] - beeps[event]) * 1000.0);
    }
    return worst;
}

}  // namespace mctest
