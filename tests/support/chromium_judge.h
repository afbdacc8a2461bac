#ifndef MC_TESTS_SUPPORT_CHROMIUM_JUDGE_H
#define MC_TESTS_SUPPORT_CHROMIUM_JUDGE_H

// Chromium as the web's player: headless, a local page with a <video> of the file, played to
// its end at a raised rate. Chromium presents one video track at a time, so each is chosen in
// turn (the page selects it through the element's videoTracks).

#include <string>
#include <vector>

namespace mctest {

struct ChromiumPlayback {
    // The element played to its end. A file without audio played with another than its first
    // video track never ends in Chromium (ffmpeg's own files alike): its time stands still at
    // the duration, which counts as the end and is told by stoodAtEnd.
    bool ended = false;
    bool stoodAtEnd = false;
    std::string error;      // the element's error, or why the run gave no result
    double durationS = -1;  // the element's duration
    int videoTracks = -1;   // as the element lists them
    int audioTracks = -1;
    int totalFrames = -1;  // getVideoPlaybackQuality(): pictures decoded, shown or dropped
    int droppedFrames = -1;
    double firstFrameS = -1;  // media time of the first picture presented
    double lastFrameS = -1;   // media time of the last picture presented
    int width = 0, height = 0;
    std::string line;  // the page's result as it printed it
};

// Plays the file with video track `videoTrack` selected (in file order), at `rate` times real
// time: a few seconds for a recording of ten. With `hasPictures`, playing starts only once the
// first picture is shown (the page's watchdog ends a run that never shows one); without, after
// three seconds.
ChromiumPlayback ChromiumPlay(const std::string& file, bool hasPictures, int videoTrack = 0, double rate = 8.0);

// A flash-and-beep file as Chromium presents it, played once in real time with its sound:
// onsets in seconds of the element's media time, of the pictures of video track `videoTrack`
// turning white and of the sound rising out of silence. The pictures' times are their own; the
// sound's are read in blocks of 256 samples from the page's audio graph, some milliseconds late.
// A loaded machine makes Chromium skip pictures (a flash then starts late) and read blocks late:
// a figure to report, not a judge of 20 ms.
struct ChromiumLipSync {
    bool ended = false;
    std::string error;
    std::vector<double> flashes, beeps;
};
ChromiumLipSync ChromiumFlashesAndBeeps(const std::string& file, int videoTrack = 0);

}  // namespace mctest

#endif
