// A recording process killed at a random instant (two cameras, a share, three audio inputs, in
// real time) leaves a file that ffprobe, ffmpeg, GStreamer, Chromium, our reader and our
// converter take as it is, holding every stream up to about a second before the kill; so do
// cuts of that file at random bytes, taken in the order the bytes reach the disk.
//
// MC_CRASH_RUNS sets the number of kills (default 3); each run prints one line of figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mediaconverter/mediaconverter.h"
#include "player_judges.h"
#include "test_support.h"

namespace {

using mctest::AccessUnit;
using mctest::Bytes;

const mctest::HostLibrary& Lib() { return mctest::LoadHostLibrary(MC_LIBRARY_PATH); }

using mctest::NowMs;

constexpr uint32_t kShareFromMs = 1500;  // the share starts later than the cameras and the audio
constexpr uint32_t kRecordMs = 9000;     // a run not killed closes its recording after this

struct Media {
    std::vector<AccessUnit> camera, screen;
};

// The streams as the child tells when it first put each.
enum FirstPutOf : uint32_t { kFirstVideoSend, kFirstVideoRecv, kFirstShare, kFirstAudio, kFirstPuts };
struct FirstPut {
    uint32_t stream;  // FirstPutOf
    uint32_t ms;      // after the tick the media begin at
};

// The child: a meeting in real time until it is killed; with feedMs, every input stops then
// and the recording stays open. The tick its media begin at goes to startedFd when given, and
// then a FirstPut for each stream as it is first put: a loaded machine holds up the feeding
// loop now and then, and each track begins where its first sample came.
[[noreturn]] void RecordMeeting(const Media& media, const std::string& path, uint32_t feedMs = kRecordMs,
                                int startedFd = -1) {
    IVyrMediaRecord* record = nullptr;
    if (Lib().createRecord(&record) != RC_OK || !record || record->Open(path.c_str(), 0) != RC_OK) _exit(2);
    record->SetAudioMixCount(3);
    const uint32_t start = NowMs();
    if (startedFd >= 0 && write(startedFd, &start, sizeof start) != sizeof start) _exit(3);
    bool told[kFirstPuts] = {};
    const auto tell = [&](FirstPutOf stream) {
        if (startedFd < 0 || told[stream]) return;
        told[stream] = true;
        const FirstPut first{stream, NowMs() - start};
        if (write(startedFd, &first, sizeof first) != sizeof first) _exit(3);
    };
    uint32_t nextCamera = 0, nextShare = kShareFromMs, nextAudio = 0;
    size_t cameraIndex = 0, shareIndex = 0;
    std::vector<int16_t> pcm(960);
    const AudioSampleFormat format{0, 1, 48000, 16, 0};
    uint64_t audioSample = 0;
    for (;;) {
        const uint32_t now = NowMs() - start;
        if (now >= feedMs) {
            if (feedMs == kRecordMs) break;
            std::this_thread::sleep_for(std::chrono::seconds(60));
            continue;
        }
        if (now >= nextCamera) {
            const AccessUnit& unit = media.camera[cameraIndex++ % media.camera.size()];
            const VideoSampleInfo info = mctest::VideoInfo(1280, 720, false);
            for (int stream : {STREAM_VIDEO_SEND, STREAM_VIDEO_RECV}) {
                tell(stream == STREAM_VIDEO_SEND ? kFirstVideoSend : kFirstVideoRecv);
                record->PutVideoFrame(NowMs(), &info, unit.frame.data(), static_cast<uint32_t>(unit.frame.size()),
                                      stream);
            }
            nextCamera += 33;
        }
        if (now >= nextShare) {
            const AccessUnit& unit = media.screen[shareIndex++ % media.screen.size()];
            const VideoSampleInfo info = mctest::VideoInfo(1920, 1080, false);
            tell(kFirstShare);
            record->PutVideoFrame(NowMs(), &info, unit.frame.data(), static_cast<uint32_t>(unit.frame.size()),
                                  STREAM_SHARE_SEND);
            nextShare += 67;
        }
        if (now >= nextAudio) {
            tell(kFirstAudio);
            for (int input = 0; input < 3; ++input) {
                for (size_t i = 0; i < pcm.size(); ++i)
                    pcm[i] = static_cast<int16_t>(
                        3000 * std::sin(2 * M_PI * (220 + 110 * input) * double(audioSample + i) / 48000));
                record->PutAudioSample(NowMs(), &format, reinterpret_cast<const uint8_t*>(pcm.data()),
                                       static_cast<uint32_t>(pcm.size() * 2), input);
            }
            audioSample += pcm.size();
            nextAudio += 20;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    record->Close();
    record->ReleaseReference();
    _exit(0);
}

struct TopBox {
    std::string type;
    uint64_t start, size;
};

// A kill in the middle of a fragment's write leaves its last box short of the size its header
// gives: that box is taken as reaching the file's end.
std::vector<TopBox> TopLevel(const Bytes& f) {
    std::vector<TopBox> out;
    uint64_t pos = 0;
    while (pos + 8 <= f.size()) {
        uint64_t size =
            (uint64_t(f[pos]) << 24) | (uint64_t(f[pos + 1]) << 16) | (uint64_t(f[pos + 2]) << 8) | f[pos + 3];
        if (size < 8) break;
        size = std::min<uint64_t>(size, f.size() - pos);
        out.push_back({std::string(f.begin() + long(pos) + 4, f.begin() + long(pos) + 8), pos, size});
        pos += size;
    }
    return out;
}

// Where a cut of the file is a state its disk can have been in: after the fragment from which
// on the moov no longer changed (every track of it has samples in a fragment before), so only
// the moof of the fragment the cut falls into is still the free box it is written over last.
uint64_t StableFrom(const Bytes& f, const std::vector<TopBox>& boxes, size_t tracks) {
    std::vector<uint32_t> seen;
    for (size_t i = 0; i + 1 < boxes.size(); ++i) {
        if (boxes[i].type != "moof") continue;
        for (uint64_t p = boxes[i].start; p + 16 <= boxes[i].start + boxes[i].size; ++p) {
            if (std::string(f.begin() + long(p) + 4, f.begin() + long(p) + 8) != "tfhd") continue;
            uint32_t id =
                (uint32_t(f[p + 12]) << 24) | (uint32_t(f[p + 13]) << 16) | (uint32_t(f[p + 14]) << 8) | f[p + 15];
            if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
        }
        if (seen.size() >= tracks) return boxes[i + 1].start + boxes[i + 1].size;
    }
    return f.size();
}

Bytes CutInWriteOrder(const Bytes& f, const std::vector<TopBox>& boxes, uint64_t cut) {
    Bytes out(f.begin(), f.begin() + long(cut));
    for (size_t i = 0; i + 1 < boxes.size(); ++i) {
        const TopBox& moof = boxes[i];
        if (moof.type != "moof" || cut <= moof.start || cut >= boxes[i + 1].start + boxes[i + 1].size) continue;
        std::fill(out.begin() + long(moof.start) + 8, out.begin() + long(std::min(cut, moof.start + moof.size)), 0);
        if (cut >= moof.start + 8) std::copy_n("free", 4, out.begin() + long(moof.start) + 4);
    }
    return out;
}

// ffmpeg decodes every stream; the pictures keep the file's own time base, since these
// cameras' jittered times do not sit on a 30 fps grid (the null muxer's default).
std::string DecodeAllComplaints(const std::string& file) {
    mctest::RunResult r = mctest::Run("ffmpeg -nostdin -v error -i '" + file + "' -map 0 -enc_time_base -1 -f null -");
    if (r.status != 0) r.err += "ffmpeg exit status " + std::to_string(r.status);
    return r.err;
}

// Where ffprobe says each track begins as it presents the file, in ms, by track id.
std::vector<std::pair<uint32_t, double>> PresentedStartsMs(const std::string& file) {
    mctest::RunResult r = mctest::Run("ffprobe -v error -show_entries stream=id,start_time -of csv=p=0 '" + file + "'");
    std::vector<std::pair<uint32_t, double>> out;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, end - at);
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
            out.emplace_back(static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 16)),
                             1000 * std::strtod(line.c_str() + comma + 1, nullptr));
        at = end + 1;
    }
    return out;
}

class ConvertWaiter : public IConvertSink {
public:
    void OnProgress(float percent) override {
        if (percent >= 100.0f) Finish(0);
    }
    void OnError(int32_t result) override { Finish(result == 0 ? -1 : result); }
    // 0 when the conversion ran to its end.
    int32_t Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(120), [&] { return done_; });
        return done_ ? result_ : -2;
    }

private:
    void Finish(int32_t result) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        result_ = result;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    int32_t result_ = 0;
};

int32_t Convert(const std::string& source, const std::string& destination) {
    ConvertWaiter sink;
    IVyrMediaConverter* converter = nullptr;
    if (Lib().createConverter(&converter, &sink) != RC_OK || !converter) return -3;
    int32_t started = converter->ProcessConvert(source.c_str(), destination.c_str(), 360, 720);
    int32_t result = started == RC_OK ? sink.Wait() : started;
    converter->ReleaseReference();
    return result;
}

const mctest::TrackRecord* FindStream(const mctest::FileRecord& file, const std::string& name) {
    for (const mctest::TrackRecord& track : file.tracks)
        if (name == "audio" && track.handler == "soun") return &track;  // the audio track has no name
    return file.Find(name);
}

// Media of a stream the file holds, in ms.
uint64_t MediaMs(const mctest::FileRecord& file, const std::string& name) {
    const mctest::TrackRecord* t = FindStream(file, name);
    if (!t || t->timeScale == 0) return 0;
    uint64_t d = 0;
    for (const mctest::SampleRecord& s : t->samples) d += s.duration;
    return d * 1000 / t->timeScale;
}

TEST(CrashSafeRecording, KilledAtRandomInstantsAndCutAtRandomBytesReadsClean) {
    ASSERT_TRUE(Lib().ok) << Lib().error;
    Media media;
    media.camera = mctest::SplitAccessUnits(mctest::ReadFileBytes(mctest::Fixture("camera_720p.h264")));
    media.screen = mctest::SplitAccessUnits(mctest::ReadFileBytes(mctest::Fixture("screen_1080p.h264")));
    ASSERT_FALSE(media.camera.empty());
    ASSERT_FALSE(media.screen.empty());
    const char* env = std::getenv("MC_CRASH_RUNS");
    const int runs = env ? std::max(1, std::atoi(env)) : 3;
    mctest::ScratchDir dir;
    std::mt19937 rng(std::random_device{}());
    // Where each stream begins as a player presents the killed file: where its first sample was
    // given (as the child tells), by the edits the file carries while it is written; the audio's
    // include skipping the encoder's 1024 samples of priming, which FFmpeg shows as a start
    // before 0. In the order of FirstPutOf.
    struct Stream {
        const char* name;
        uint32_t fromMs;
        double startOffsetMs;
        double startMs = 0;
        uint64_t worstLostMs = 0;
        double worstStartErrorMs = 0;
    } streams[] = {{"video_send", 0, 0},
                   {"video_recv", 0, 0},
                   {"share_send", kShareFromMs, 0},
                   {"audio", 0, -1024 * 1000.0 / 48000}};
    static_assert(std::size(streams) == kFirstPuts);
    int cleanKills = 0, cleanCuts = 0, cuts = 0, converted = 0, playedKills = 0, playedCuts = 0;

    for (int run = 0; run < runs; ++run) {
        // After the fragment that first holds the share and one more, so that each file has a
        // part past its last change of the moov to cut.
        const uint32_t killAt = 4500 + rng() % 4400;
        SCOPED_TRACE("run " + std::to_string(run) + ", killed at " + std::to_string(killAt) + " ms");
        const std::string path = dir.Path("killed.mp4");
        std::remove(path.c_str());
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(started[0]);
            RecordMeeting(media, path, kRecordMs, started[1]);
        }
        close(started[1]);
        // The kill instant counts from where the child's media begin, so that what each stream
        // lost is measured against what it was given.
        uint32_t childStart = 0;
        const bool begun = read(started[0], &childStart, sizeof childStart) == sizeof childStart;
        if (begun)
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(childStart)) +
                                          std::chrono::milliseconds(killAt));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // When each stream was first put, which a loaded machine can hold up past its time.
        bool put[kFirstPuts] = {};
        for (FirstPut first; read(started[0], &first, sizeof first) == sizeof first;) {
            if (first.stream >= kFirstPuts) continue;
            put[first.stream] = true;
            streams[first.stream].startMs = first.ms + streams[first.stream].startOffsetMs;
        }
        close(started[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const bool p : put) ASSERT_TRUE(p);

        const std::string probe = mctest::ProbeComplaints(path), decode = DecodeAllComplaints(path);
        EXPECT_EQ(probe, "");
        EXPECT_EQ(decode, "");
        const std::string players = mctest::PlayerComplaints(path);
        EXPECT_EQ(players, "");
        const mctest::FileRecord file = mctest::ReadRecording(path);
        ASSERT_TRUE(file.opened);
        std::string lost;
        const auto starts = PresentedStartsMs(path);
        for (Stream& s : streams) {
            const mctest::TrackRecord* track = FindStream(file, s.name);
            ASSERT_NE(track, nullptr) << s.name;
            const auto start =
                std::find_if(starts.begin(), starts.end(), [&](auto& st) { return st.first == track->id; });
            ASSERT_NE(start, starts.end()) << s.name;
            // Each track begins where its first sample was put.
            const double error = start->second - s.startMs;
            EXPECT_NEAR(error, 0, 10) << s.name;
            s.worstStartErrorMs = std::max(s.worstStartErrorMs, std::abs(error));
            const uint64_t had = killAt - s.fromMs;
            const uint64_t kept = MediaMs(file, s.name);
            EXPECT_GT(kept, 0u) << s.name;
            const uint64_t lostMs = had > kept ? had - kept : 0;
            // A fragment a second and what the tracks hold (the last picture, the mixer's frames).
            EXPECT_LE(lostMs, 1500u) << s.name;
            s.worstLostMs = std::max(s.worstLostMs, lostMs);
            lost += std::string(" ") + s.name + "=" + std::to_string(lostMs) + "ms";
        }
        cleanKills += probe.empty() && decode.empty();
        playedKills += players.empty();
        const std::string out = dir.Path("converted.mp4");
        std::remove(out.c_str());
        if (run == 0 || runs > 3) {  // converting costs seconds: once in a short run
            const int32_t result = Convert(path, out);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(mctest::ProbeComplaints(out), "");
            EXPECT_EQ(mctest::PlayerComplaints(out), "");
            converted += result == 0 && mctest::ProbeComplaints(out).empty();
        }

        // A cut of this file at a random byte, as the disk may hold it after a power loss.
        const Bytes bytes = mctest::ReadFileBytes(path);
        const std::vector<TopBox> boxes = TopLevel(bytes);
        const uint64_t from = StableFrom(bytes, boxes, 4);
        EXPECT_LT(from, bytes.size()) << "no fragment after the moov's last change";
        if (from >= bytes.size()) {
            std::printf("kill at %u ms:%s; %zu bytes; no cut\n", killAt, lost.c_str(), bytes.size());
            continue;
        }
        ++cuts;
        const uint64_t cut = from + rng() % (bytes.size() - from);
        const std::string cutPath = dir.Path("cut.mp4");
        FILE* fp = std::fopen(cutPath.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        const Bytes cutBytes = CutInWriteOrder(bytes, boxes, cut);
        std::fwrite(cutBytes.data(), 1, cutBytes.size(), fp);
        std::fclose(fp);
        const std::string cutProbe = mctest::ProbeComplaints(cutPath), cutDecode = DecodeAllComplaints(cutPath);
        EXPECT_EQ(cutProbe, "") << "cut at " << cut;
        EXPECT_EQ(cutDecode, "") << "cut at " << cut;
        const std::string cutPlayers = mctest::PlayerComplaints(cutPath);
        EXPECT_EQ(cutPlayers, "") << "cut at " << cut;
        playedCuts += cutPlayers.empty();
        const mctest::FileRecord cutFile = mctest::ReadRecording(cutPath);
        EXPECT_TRUE(cutFile.opened);
        EXPECT_EQ(cutFile.tracks.size(), file.tracks.size());
        cleanCuts += cutProbe.empty() && cutDecode.empty() && cutFile.opened;
        std::printf("kill at %u ms:%s; %zu bytes; cut at %llu: %s\n", killAt, lost.c_str(), bytes.size(),
                    static_cast<unsigned long long>(cut),
                    cutProbe.empty() && cutDecode.empty() ? "clean" : "NOT clean");
    }
    std::printf(
        "%d kills: %d read clean (ffprobe, ffmpeg, our reader), %d played alike by GStreamer and Chromium, %d "
        "converted clean; %d of %d cuts read clean, %d played alike; worst lost:",
        runs, cleanKills, playedKills, converted, cleanCuts, cuts, playedCuts);
    for (const Stream& s : streams) std::printf(" %s %llu ms", s.name, static_cast<unsigned long long>(s.worstLostMs));
    std::printf("; worst start against its put:");
    for (const Stream& s : streams) std::printf(" %s %.1f ms", s.name, s.worstStartErrorMs);
    std::printf("\n");
}

// When every input stops, what was given is on the disk about a second later, though the
// recording stays open: a kill then loses only what the tracks still hold (the last picture
// of each stream, whose duration the next would give; the mixer's six frames of each input
// and the AAC encoder's two frames of delay).
TEST(CrashSafeRecording, MediaOfInputsThatStoppedReachesTheDisk) {
    ASSERT_TRUE(Lib().ok) << Lib().error;
    Media media;
    media.camera = mctest::SplitAccessUnits(mctest::ReadFileBytes(mctest::Fixture("camera_720p.h264")));
    media.screen = mctest::SplitAccessUnits(mctest::ReadFileBytes(mctest::Fixture("screen_1080p.h264")));
    ASSERT_FALSE(media.camera.empty());
    ASSERT_FALSE(media.screen.empty());
    mctest::ScratchDir dir;
    const std::string path = dir.Path("stopped.mp4");
    constexpr uint32_t kFeedMs = 3300;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RecordMeeting(media, path, kFeedMs);
    // Open and the first samples take a moment in the child, then the inputs stop for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFeedMs + 1600));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_TRUE(file.opened);
    for (const auto& [name, fromMs, heldMs] : {std::tuple{"video_send", 0u, 33u},
                                               {"video_recv", 0u, 33u},
                                               {"share_send", kShareFromMs, 67u},
                                               {"audio", 0u, 163u}}) {
        const uint64_t had = kFeedMs - fromMs, kept = MediaMs(file, name);
        EXPECT_LE(had, kept + heldMs + 40) << name << ": " << kept << " of " << had << " ms";
    }
}

// A camera recorded faster than real time onto a file system smaller than one fragment: the
// file keeps the media that reached the disk, readable by every reader, and the host hears
// of the failure from the puts and the summary.
TEST(CrashSafeRecording, DiskSmallerThanAFragmentKeepsWhatFitted) {
    ASSERT_TRUE(Lib().ok) << Lib().error;
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    mctest::ScratchDir dir;
    const std::string disk = dir.Path("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    struct statvfs fs {};
    ASSERT_EQ(statvfs(disk.c_str(), &fs), 0);
    const uint64_t room = uint64_t(fs.f_blocks) * fs.f_frsize;

    const std::vector<AccessUnit> camera =
        mctest::SplitAccessUnits(mctest::ReadFileBytes(mctest::Fixture("camera_720p.h264")));
    ASSERT_FALSE(camera.empty());
    const std::string path = disk + "/meeting.mp4";
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    ASSERT_EQ(record->Open(path.c_str(), 0), RC_OK);
    const VideoSampleInfo info = mctest::VideoInfo(1280, 720, false);
    uint64_t given = 0;
    int failed = 0;
    // Stamped in the past, so that the last picture, which lasts until Close, ends after it.
    const uint32_t base = NowMs() - 30000;
    // Twice what the disk holds, in a burst that one fragment takes.
    for (uint32_t i = 0; given < 2 * room; ++i) {
        const AccessUnit& unit = camera[i % camera.size()];
        const int32_t result = record->PutVideoFrame(base + i * 33, &info, unit.frame.data(),
                                                     static_cast<uint32_t>(unit.frame.size()), STREAM_VIDEO_SEND);
        EXPECT_TRUE(result == RC_OK || result == RC_WRITE_FAILED || result == RC_SAMPLE_NOT_QUEUED) << result;
        failed += result == RC_WRITE_FAILED;
        given += unit.frame.size();
    }
    const std::string summary = record->Close();
    record->ReleaseReference();
    EXPECT_NE(summary.find("\"error\":\"write failed"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"streams\":[{"), std::string::npos) << summary;

    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    EXPECT_EQ(DecodeAllComplaints(path), "");
    EXPECT_EQ(mctest::PlayerComplaints(path), "");
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_TRUE(file.opened);
    const mctest::TrackRecord* video = file.Find("video_send");
    ASSERT_NE(video, nullptr);
    uint64_t kept = 0;
    for (const mctest::SampleRecord& s : video->samples) kept += s.bytes.size();
    // All but the head of the file, the writer's last block and the sample the disk cut.
    EXPECT_GE(kept + (64 << 10) + (256 << 10) + (512 << 10), room) << "kept " << kept << " of " << room << " bytes";
    std::printf("disk %llu bytes: %zu pictures (%llu ms, %llu bytes) kept, %d puts refused after the failure\n",
                static_cast<unsigned long long>(room), video->samples.size(),
                static_cast<unsigned long long>(MediaMs(file, "video_send")), static_cast<unsigned long long>(kept),
                failed);
}

}  // namespace
