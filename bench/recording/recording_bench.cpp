// CPU cost of recording six H.264 streams, fed as fast as possible, next to ffmpeg -c copy
// muxing the same streams into one MP4, measured in the same run.
//   recording_bench [rounds=3] [seconds=600]
// The streams are made by ffmpeg/libx264 once and cached beside the binary. Both sides do the
// same work inside the timing: read the byte streams, cut them into NAL units (or frames) and
// interleave them by time, then write the MP4. Before each run the inputs are read once, so
// both find them in the page cache, and the output of the previous run is removed. FFmpeg's
// start-up (`ffmpeg -version`) is reported as a share of its run: the length should keep it
// under 2 %. Prints COMPARE lines for bench/compare.sh.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare_row.h"
#include "mediaconverter/mediaconverter.h"
#include "test_support.h"

extern char** environ;

namespace {

struct StreamSpec {
    int index;  // stream index and track
    const char* file;
    const char* source;  // lavfi source
    const char* filter;  // applied to it, "" for none
    int width, height, fps;
    const char* profile;
    const char* bitrate;
};

// A meeting's six streams: two 1080p screen shares, two 720p shares, received and sent camera.
const StreamSpec kStreams[6] = {
    {STREAM_SHARE_SEND, "share_send.h264", "testsrc2", "", 1920, 1080, 15, "high", "1500k"},
    {STREAM_SHARE_RECV, "share_recv.h264", "cellauto", "", 1920, 1080, 15, "high", "1500k"},
    {STREAM_SHARE_LEGACY, "share_legacy.h264", "testsrc", "", 1280, 720, 10, "main", "600k"},
    {STREAM_SHARE_FILE, "share_file.h264", "testsrc2", ",noise=alls=8", 1280, 720, 30, "main", "1200k"},
    // Camera pictures: moving content with sensor noise.
    {STREAM_VIDEO_RECV, "video_recv.h264", "testsrc2", ",noise=alls=12:allf=t", 1280, 720, 30, "baseline", "1500k"},
    {STREAM_VIDEO_SEND, "video_send.h264", "testsrc2", ",noise=alls=12:allf=t", 640, 360, 30, "baseline", "500k"},
};

struct Nal {
    uint32_t ts;
    int stream;
    uint32_t width, height;
    bool end;
    std::vector<uint8_t> bytes;
};

struct Cost {
    double cpu = 0;   // user + system seconds
    double wall = 0;  // seconds
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuOf(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The six byte streams read and cut into what a host hands over, NAL units or whole frames (an
// access unit as it stands in the byte stream), in the order a live meeting delivers them.
std::vector<Nal> ReadStreams(const std::vector<std::string>& inputs, bool frames, size_t* bytes = nullptr,
                             size_t* units = nullptr) {
    std::vector<Nal> nals;
    const uint32_t base = 100000;
    for (size_t k = 0; k < inputs.size(); ++k) {
        const StreamSpec& s = kStreams[k];
        const auto access = mctest::SplitAccessUnits(mctest::ReadFileBytes(inputs[k]));
        for (size_t i = 0; i < access.size(); ++i) {
            const uint32_t ts = base + static_cast<uint32_t>(i * 1000 / static_cast<size_t>(s.fps));
            const uint32_t w = static_cast<uint32_t>(s.width), h = static_cast<uint32_t>(s.height);
            if (frames) {
                nals.push_back({ts, s.index, w, h, true, access[i].frame});
                continue;
            }
            for (size_t n = 0; n < access[i].nals.size(); ++n) {
                nals.push_back({ts, s.index, w, h, n + 1 == access[i].nals.size(), access[i].nals[n]});
                if (bytes) *bytes += access[i].nals[n].size();
            }
        }
        if (units) *units += access.size();
    }
    std::stable_sort(nals.begin(), nals.end(), [](const Nal& a, const Nal& b) { return a.ts < b.ts; });
    return nals;
}

// The same warm page cache for both sides, and no output file left from a previous run.
void Prepare(const std::vector<std::string>& inputs, const std::string& out) {
    for (const std::string& input : inputs) mctest::ReadFileBytes(input);
    std::remove(out.c_str());
}

// Our library: every NAL unit (or whole frame) of the six streams in timestamp order, then Close.
Cost RecordWithLibrary(const std::vector<std::string>& inputs, bool frames, const std::string& out) {
    rusage before{}, after{};
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return {};
    Prepare(inputs, out);
    const auto start = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &before);
    const std::vector<Nal> nals = ReadStreams(inputs, frames);
    record->Open(out.c_str(), 0);
    for (const Nal& nal : nals) {
        VideoSampleInfo info{};
        info.width = nal.width;
        info.height = nal.height;
        info.endOfSample = nal.end ? 1 : 0;
        const uint32_t length = static_cast<uint32_t>(nal.bytes.size());
        if (frames)
            record->PutVideoFrame(nal.ts, &info, nal.bytes.data(), length, nal.stream);
        else
            record->PutVideoSample(nal.ts, &info, nal.bytes.data(), length, nal.stream);
    }
    record->Close();
    getrusage(RUSAGE_SELF, &after);
    const auto end = std::chrono::steady_clock::now();
    record->ReleaseReference();
    return {CpuOf(after) - CpuOf(before), std::chrono::duration<double>(end - start).count()};
}

// A program run to its end; the child's own CPU time.
Cost RunChild(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", args[0].c_str());
    return {CpuOf(usage), std::chrono::duration<double>(end - start).count()};
}

// ffmpeg -c copy of the six byte streams into one MP4.
Cost MuxWithFfmpeg(const std::vector<std::string>& inputs, const std::string& out) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    for (size_t i = 0; i < inputs.size(); ++i) {
        args.insert(args.end(), {"-framerate", std::to_string(kStreams[i].fps), "-i", inputs[i]});
    }
    for (size_t i = 0; i < inputs.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
    args.insert(args.end(), {"-c", "copy", out});
    Prepare(inputs, out);
    return RunChild(args);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 600;
    set_external_trace_mask(-1);

    const std::string mediaDir = std::string(MC_BENCH_MEDIA_DIR) + "/" + std::to_string(seconds) + "s";
    std::vector<std::string> inputs;
    for (const StreamSpec& s : kStreams) {
        char recipe[512];
        std::snprintf(recipe, sizeof recipe,
                      "-f lavfi -i %s=size=%dx%d:rate=%d%s -t %d -c:v libx264 -preset veryfast -profile:v %s "
                      "-b:v %s -maxrate %s -bufsize %s -bf 0 -g %d -pix_fmt yuv420p",
                      s.source, s.width, s.height, s.fps, s.filter, seconds, s.profile, s.bitrate, s.bitrate, s.bitrate,
                      s.fps * 4);
        const std::string path = mctest::CachedMedia(mediaDir + "/" + s.file, recipe);
        if (path.empty()) return 1;
        inputs.push_back(path);
    }
    size_t bytes = 0, units = 0;
    const size_t nalCount = ReadStreams(inputs, false, &bytes, &units).size();

    char dirPattern[] = "/tmp/recording_bench_XXXXXX";
    const char* dir = mkdtemp(dirPattern);
    if (!dir) return 1;
    const std::string ours = std::string(dir) + "/ours.mp4", theirs = std::string(dir) + "/ffmpeg.mp4";
    std::vector<double> ourCpu, ourWall, frameCpu, frameWall, ffCpu, ffWall;
    std::string probe;
    for (int r = 0; r < rounds; ++r) {
        const Cost a = RecordWithLibrary(inputs, false, ours);
        if (r == 0) probe += mctest::ProbeComplaints(ours);
        const Cost b = RecordWithLibrary(inputs, true, ours);
        if (r == 0) probe += mctest::ProbeComplaints(ours);
        const Cost c = MuxWithFfmpeg(inputs, theirs);
        ourCpu.push_back(a.cpu);
        ourWall.push_back(a.wall);
        frameCpu.push_back(b.cpu);
        frameWall.push_back(b.wall);
        ffCpu.push_back(c.cpu);
        ffWall.push_back(c.wall);
    }

    const double perHour = 3600.0 / seconds;
    std::printf("six H.264 streams, %d s of meeting: %zu access units, %zu NAL units, %.1f MB; median of %d rounds\n",
                seconds, units, nalCount, static_cast<double>(bytes) / 1e6, rounds);
    std::printf("%-28s CPU %7.3f s (%6.2f s per hour of meeting)  wall %7.3f s (%6.0fx real time)\n",
                "library, PutVideoSample", Median(ourCpu), Median(ourCpu) * perHour, Median(ourWall),
                seconds / Median(ourWall));
    std::printf("%-28s CPU %7.3f s (%6.2f s per hour of meeting)  wall %7.3f s (%6.0fx real time)\n",
                "library, PutVideoFrame", Median(frameCpu), Median(frameCpu) * perHour, Median(frameWall),
                seconds / Median(frameWall));
    std::printf("%-28s CPU %7.3f s (%6.2f s per hour of meeting)  wall %7.3f s (%6.0fx real time)\n", "ffmpeg -c copy",
                Median(ffCpu), Median(ffCpu) * perHour, Median(ffWall), seconds / Median(ffWall));
    std::printf("CPU ratio library / ffmpeg: %.3f with NAL units, %.3f with frames (target <= 0.3)\n",
                Median(ourCpu) / Median(ffCpu), Median(frameCpu) / Median(ffCpu));
    std::printf("ffprobe on our files: %s\n", probe.empty() ? "no complaints" : probe.c_str());
    std::vector<double> startup;
    for (int r = 0; r < rounds; ++r) startup.push_back(RunChild({"ffmpeg", "-v", "error", "-version"}).cpu);
    const double startupShare = Median(startup) / Median(ffCpu);
    std::printf("ffmpeg start-up (ffmpeg -version): %.3f s CPU, %.1f %% of its run (should be under 2 %%)\n",
                Median(startup), 100.0 * startupShare);
    char job[128], a[64], b[64], r[64];
    for (int frames = 0; frames < 2; ++frames) {
        const double cpu = Median(frames ? frameCpu : ourCpu);
        std::snprintf(job, sizeof job, "recording CPU, six H.264 streams of %d s, %s", seconds,
                      frames ? "whole frames" : "NAL units");
        std::snprintf(a, sizeof a, "%.3f s", cpu);
        std::snprintf(b, sizeof b, "%.3f s (-c copy; start-up %.1f %%)", Median(ffCpu), 100.0 * startupShare);
        std::snprintf(r, sizeof r, "%.2f", cpu / Median(ffCpu));
        PrintCompareRow(job, a, b, r, "<= 0.3", probe.empty() && cpu <= 0.3 * Median(ffCpu));
    }
    mctest::Run(std::string("rm -rf '") + dir + "'");
    return 0;
}
