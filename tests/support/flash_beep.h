#ifndef MC_TESTS_SUPPORT_FLASH_BEEP_H
#define MC_TESTS_SUPPORT_FLASH_BEEP_H

// A flash-and-beep meeting for lip-sync tests: cameras and shares whose picture turns white
// at known instants and an audio input that beeps at the same instants, all stamped from one
// clock and fed in real time through the public record interface. The judges read a file as
// a player presents it (ffmpeg honouring edit lists) and find the flash and beep onsets.

#include <cstdint>
#include <string>
#include <vector>

#include "mediaconverter/mediaconverter.h"

namespace mctest {

// When a video stream shows pictures, in ms from the start of the meeting: [from, to).
struct Presence {
    uint32_t from = 0;
    uint32_t to = 0;
};

struct FlashBeepStream {
    int streamIndex = STREAM_VIDEO_SEND;
    std::vector<Presence> presence;  // a pause (ResetVideoStream) between two spans
    // A stream that does not flash shows a steady picture of this luma instead of black,
    // so that a judge can tell which stream a converted picture came from.
    bool flashes = true;
    uint8_t steadyLuma = 16;
};

struct FlashBeepMeeting {
    uint32_t durationMs = 5000;
    // Flash and beep instants, ms from the start; multiples of 40 so that they fall on a
    // picture of the 25 fps video and at the start of a 20 ms audio frame.
    std::vector<uint32_t> eventsMs = {600, 1600, 2600, 3600, 4600};
    uint32_t eventLengthMs = 200;
    std::vector<FlashBeepStream> video;
    // Before the first put, wait for this sub-second phase of the wall clock (ms, 0..999), so
    // that whole-second creation times fall at a chosen place.
    int wallClockPhaseMs = -1;
};

// Records the meeting into an open record object (one 48 kHz mono input, 25 fps 320x240 raw
// pictures per video stream); returns once the last sample is put. Does not close.
void RecordFlashBeep(IVyrMediaRecord* record, const FlashBeepMeeting& meeting);

// The flashes a stream of the meeting shows: the events inside its presence (none when it
// does not flash).
std::vector<uint32_t> ExpectedFlashes(const FlashBeepMeeting& meeting, const FlashBeepStream& stream);

// Onsets in seconds on the file's presentation timeline (ffmpeg with edit lists, -copyts):
// pictures of a video stream (ffmpeg index) turning white, sound of the audio stream rising
// out of silence. Empty when ffmpeg failed.
std::vector<double> FlashOnsets(const std::string& file, int videoStreamIndex);
// Each decoded picture of a video stream: its presentation time (s) and mean luma.
struct PictureLuma {
    double seconds = 0;
    double mean = 0;
};
std::vector<PictureLuma> PictureLumas(const std::string& file, int videoStreamIndex);
std::vector<double> BeepOnsets(const std::string& file);

// The largest |flash - beep| in ms over the flashes of one stream, each paired with the beep
// of its own event (in order: the n-th flash the stream shows with the beep of that event).
// Negative when the onsets found do not match the events (a flash or beep missing or extra).
double WorstLipSyncMs(const FlashBeepMeeting& meeting, const FlashBeepStream& stream,
                      const std::vector<double>& flashes, const std::vector<double>& beeps);

}  // namespace mctest

#endif
