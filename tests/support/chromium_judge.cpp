#include "chromium_judge.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace mctest {

namespace {

// The page prints one "MCRESULT {...}" console line and closes the browser, which ends a
// headless run. A stall or a page that never loads is ended by its own watchdog, then by the
// command's timeout.
const char kPage[] = R"(<!doctype html>
<html><body><video id="v" muted></video><script>
const v = document.getElementById('v');
const q = new URLSearchParams(location.search);
let first = -1, last = -1, playing = false;
function done(r) { console.log('MCRESULT ' + JSON.stringify(r)); window.close(); }
// At a raised rate the first pictures may never reach the screen, so the first one is taken
// while the element still stands paused at its start, where it shows it.
function play() {
  if (playing) return;
  playing = true;
  v.playbackRate = +q.get('rate');
  v.play().catch(e => done({error: 'play: ' + e}));
}
function onFrame(now, meta) {
  if (first < 0) first = meta.mediaTime;
  last = meta.mediaTime;
  v.requestVideoFrameCallback(onFrame);
  play();
}
setTimeout(() => done({error: 'no end after 90 s', current: v.currentTime}), 90000);
// Chromium never ends a file without audio played with another than its first video track: its
// time stands still at the duration. A second there counts as the end; twenty seconds anywhere
// else are a stall (a loaded machine decodes a large picture at this rate for seconds).
let still = 0, at = -1;
setInterval(() => {
  if (!playing || v.paused || v.ended) return;
  still = v.currentTime === at ? still + 1 : 0;
  at = v.currentTime;
  if (Math.abs(at - v.duration) <= 0.002) { if (still >= 4) finish(true); }
  else if (still >= 80) done({error: 'stalled at ' + at, duration: v.duration});
}, 250);
v.onerror = () => done({error: v.error ? 'code ' + v.error.code + ': ' + v.error.message : 'unknown'});
v.onloadedmetadata = () => {
  const track = +q.get('track');
  if (v.videoTracks) {
    if (track >= v.videoTracks.length) { done({error: 'no video track ' + track}); return; }
    for (let i = 0; i < v.videoTracks.length; i++) v.videoTracks[i].selected = i === track;
  }
  v.requestVideoFrameCallback(onFrame);
  // A file with pictures waits for its first one however long a loaded machine takes to show
  // it: starting without it would take a later picture for the first. That picture may have
  // been shown before the callback was asked for, and a paused element shows no other: a seek
  // to the start shows it again.
  if (q.get('pictures') === '1') {
    const kick = setInterval(() => { if (first >= 0 || playing) clearInterval(kick); else v.currentTime = 0; }, 1000);
  } else {
    setTimeout(play, 3000);
  }
};
v.onended = () => finish(false);
function finish(stoodAtEnd) {
  const p = v.getVideoPlaybackQuality();
  done({ended: true, stoodAtEnd, duration: v.duration,
        videoTracks: v.videoTracks ? v.videoTracks.length : -1,
        audioTracks: v.audioTracks ? v.audioTracks.length : -1,
        total: p.totalVideoFrames, dropped: p.droppedVideoFrames, first, last,
        width: v.videoWidth, height: v.videoHeight});
}
v.src = q.get('src');
</script></body></html>
)";

// Plays the file once in real time with its sound: each picture presented is drawn to one pixel
// (the flag that lets a file page read a file video's pixels is set for this page), and the
// sound goes through the page's audio graph, read 256 samples at a time. Onsets are on the
// element's media time: a picture's own, and the element's time when a block that rises out of
// silence is read. On a loaded machine Chromium skips pictures and reads blocks late, so these
// onsets are a figure to look at, tens of milliseconds wide, not a judge of 20 ms.
const char kLipSyncPage[] = R"(<!doctype html>
<html><body><video id="v"></video><canvas id="c" width="1" height="1"></canvas><script>
const v = document.getElementById('v');
const q = new URLSearchParams(location.search);
const pixel = document.getElementById('c').getContext('2d', {willReadFrequently: true});
const flashes = [], beeps = [];
let white = false, lastLoud = -1;
function done(r) { console.log('MCRESULT ' + JSON.stringify(r)); window.close(); }
setTimeout(() => done({error: 'no end after 90 s'}), 90000);
function onFrame(now, meta) {
  pixel.drawImage(v, 0, 0, 1, 1);
  const w = pixel.getImageData(0, 0, 1, 1).data[0] > 128;
  if (w && !white) flashes.push(meta.mediaTime);
  white = w;
  v.requestVideoFrameCallback(onFrame);
}
v.onerror = () => done({error: v.error ? 'code ' + v.error.code + ': ' + v.error.message : 'unknown'});
v.onloadedmetadata = () => {
  const track = +q.get('track');
  if (v.videoTracks)
    for (let i = 0; i < v.videoTracks.length; i++) v.videoTracks[i].selected = i === track;
  const context = new AudioContext();
  const source = context.createMediaElementSource(v);
  const reader = context.createScriptProcessor(256, 1, 1);
  reader.onaudioprocess = e => {
    const d = e.inputBuffer.getChannelData(0);
    let peak = 0;
    for (let i = 0; i < d.length; i++) peak = Math.max(peak, Math.abs(d[i]));
    // A block that underran inside a sound is no new onset: 100 ms of quiet first.
    if (peak <= 0.1) return;
    if (v.currentTime - lastLoud > 0.1) beeps.push(v.currentTime);
    lastLoud = v.currentTime;
  };
  source.connect(reader);
  reader.connect(context.destination);
  v.requestVideoFrameCallback(onFrame);
  v.play().catch(e => done({error: 'play: ' + e}));
};
v.onended = () => done({ended: true, flashes, beeps});
v.src = q.get('src');
</script></body></html>
)";

std::vector<double> List(const std::string& json, const std::string& key) {
    std::vector<double> values;
    const std::string needle = "\"" + key + "\":[";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return values;
    const char* p = json.c_str() + at + needle.size();
    while (*p && *p != ']') {
        char* end = nullptr;
        const double value = std::strtod(p, &end);
        if (end == p) break;
        values.push_back(value);
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

double Field(const std::string& json, const std::string& key, double otherwise) {
    const std::string needle = "\"" + key + "\":";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return otherwise;
    char* end = nullptr;
    const double value = std::strtod(json.c_str() + at + needle.size(), &end);
    return end == json.c_str() + at + needle.size() ? otherwise : value;
}

std::string TextField(const std::string& json, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return "";
    const size_t end = json.find('"', at + needle.size());
    return json.substr(at + needle.size(), end == std::string::npos ? std::string::npos : end - at - needle.size());
}

// Runs the page on the file with the query's parameters; the page's result line, or "" with
// the reason in `error`.
std::string RunPage(const char* pageText, const std::string& file, const std::string& query, const std::string& flags,
                    std::string& error) {
    char absolute[PATH_MAX];
    if (!realpath(file.c_str(), absolute)) {
        error = "no file " + file;
        return "";
    }
    ScratchDir dir;
    {
        std::ofstream page(dir.Path("page.html"));
        page << pageText;
    }
    // Root needs --no-sandbox; the profile is the run's own, so runs never share state. The
    // browser gives way to the tests that record in real time beside it.
    const std::string command =
        "nice -n 15 timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run " + flags +
        " --autoplay-policy=no-user-gesture-required --enable-blink-features=AudioVideoTracks "
        "--enable-logging=stderr --v=0 --user-data-dir='" +
        dir.Path("profile") + "' 'file://" + dir.Path("page.html") + "?src=file://" + absolute + query + "'";
    const RunResult r = Run(command);
    std::string result;
    std::istringstream lines(r.err + "\n" + r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("\"MCRESULT ");
        if (at == std::string::npos) continue;
        const size_t end = line.rfind("\", source:");
        result = line.substr(at + 10, end == std::string::npos || end < at ? std::string::npos : end - at - 10);
    }
    if (result.empty()) error = "chromium gave no result (exit status " + std::to_string(r.status) + "): " + command;
    return result;
}

}  // namespace

ChromiumPlayback ChromiumPlay(const std::string& file, bool hasPictures, int videoTrack, double rate) {
    ChromiumPlayback result;
    char query[80];
    std::snprintf(query, sizeof query, "&track=%d&rate=%g&pictures=%d", videoTrack, rate, hasPictures ? 1 : 0);
    result.line = RunPage(kPage, file, query, "--mute-audio", result.error);
    if (result.line.empty()) return result;
    result.ended = result.line.find("\"ended\":true") != std::string::npos;
    result.stoodAtEnd = result.line.find("\"stoodAtEnd\":true") != std::string::npos;
    result.error = TextField(result.line, "error");
    result.durationS = Field(result.line, "duration", -1);
    result.videoTracks = static_cast<int>(Field(result.line, "videoTracks", -1));
    result.audioTracks = static_cast<int>(Field(result.line, "audioTracks", -1));
    result.totalFrames = static_cast<int>(Field(result.line, "total", -1));
    result.droppedFrames = static_cast<int>(Field(result.line, "dropped", -1));
    result.firstFrameS = Field(result.line, "first", -1);
    result.lastFrameS = Field(result.line, "last", -1);
    result.width = static_cast<int>(Field(result.line, "width", 0));
    result.height = static_cast<int>(Field(result.line, "height", 0));
    return result;
}

ChromiumLipSync ChromiumFlashesAndBeeps(const std::string& file, int videoTrack) {
    ChromiumLipSync result;
    const std::string line =
        RunPage(kLipSyncPage, file, "&track=" + std::to_string(videoTrack), "--disable-web-security", result.error);
    if (line.empty()) return result;
    result.error = TextField(line, "error");
    result.ended = line.find("\"ended\":true") != std::string::npos;
    result.flashes = List(line, "flashes");
    result.beeps = List(line, "beeps");
    return result;
}

}  // namespace mctest
