// Conversion of a recording (a 1080p share and two 720p cameras, with audio) to one 1280x720
// track, next to the FFmpeg command that composes and encodes the same thing.
//
//   [MCTOOL=path] conversion_bench [seconds=60] [workdir=conversion_bench_work] [runs=3]
//   MCTOOL_AB="path1 path2 ..." conversion_bench [seconds] [workdir] [runs]
//
// With MCTOOL_AB, only step 3 below runs.
//
// 1. Side by side, on one recording of `seconds`: mctool convert, and ffmpeg (scale + overlay
//    + libx264 veryfast zerolatency CRF 28, the engine's preset, keyframe every 30, audio copied) at
//    1, 2, 4 and 6 threads and at its default; ours is compared with the fastest of them. Each:
//    wall seconds, real-time factor, CPU seconds, peak memory; ours and that fastest one also
//    SSIM against the sources, two ways:
//    - at every instant: output and sources are sampled on one 10 ms grid (each showing the
//      picture current at that instant) and compared with the composition of the sources at
//      that instant. This is what a viewer sees, whichever times the pictures start at.
//    - picture by picture against FFmpeg's own composition (pictures on the received camera's
//      times, a share picture held back until the next camera picture): each output picture
//      meets the reference picture current at its start. Output that shows a change when it
//      happens, between two camera pictures, is compared with the picture before the change.
// 2. mctool convert on recordings of 1x, 2x and 4x `seconds`, taking turns `runs` times: time and
//    peak memory (medians).
// 3. (MCTOOL_AB) the builds' mctool convert alone, taking turns `runs` times on the same
//    recording: medians of wall time, CPU time and peak memory, and the share of the cores' time
//    left idle, for comparing two builds inside one session on a noisy machine.
//
// Runs on the cores it is given: under `taskset -c 0,1` both sides see two. The comparisons are
// also printed as COMPARE lines for bench/compare.sh.
//
// The recording is written with mp4file as the recorder lays it out: the cameras all along, the
// share from 1/6 to 2/3 of the length, every track placed by its creation time.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compare_row.h"
#include "mp4file/mp4file.h"

namespace {

struct Measured {
    double wall = 0, cpu = 0;
    long peakKiB = 0;
    int status = -1;
};

// Runs a program (no shell), its output to `log`; wall time, CPU time and peak memory of it.
Measured RunMeasured(const std::vector<std::string>& args, const std::string& log) {
    Measured m;
    std::fflush(stdout);  // or the child would print it again
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out) dup2(fileno(stdout), 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu =
        double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.peakKiB = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

std::string Capture(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

bool Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return status == 0;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The pictures of an Annex-B stream of single-slice pictures, each as a sample of NAL units
// behind 4-byte lengths, with its SPS and PPS.
struct Stream {
    std::vector<std::vector<uint8_t>> samples;
    std::vector<bool> sync;
    std::vector<uint8_t> sps, pps;
};

Stream ReadStream(const std::string& path) {
    const std::vector<uint8_t> b = ReadBytes(path);
    Stream s;
    std::vector<uint8_t> sample;
    bool idr = false;
    size_t i = 0;
    auto nextStart = [&](size_t from) {
        for (size_t k = from; k + 3 <= b.size(); ++k)
            if (b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1) return k;
        return b.size();
    };
    i = nextStart(0);
    while (i < b.size()) {
        const size_t begin = i + 3;
        size_t end = nextStart(begin);
        const size_t next = end;
        while (end > begin && b[end - 1] == 0) --end;
        const uint32_t n = uint32_t(end - begin);
        const int type = n ? b[begin] & 0x1f : 0;
        if (type == 7 && s.sps.empty()) s.sps.assign(b.begin() + long(begin), b.begin() + long(end));
        if (type == 8 && s.pps.empty()) s.pps.assign(b.begin() + long(begin), b.begin() + long(end));
        const uint8_t prefix[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        sample.insert(sample.end(), prefix, prefix + 4);
        sample.insert(sample.end(), b.begin() + long(begin), b.begin() + long(end));
        if (type == 5) idr = true;
        if (type == 1 || type == 5) {
            s.samples.push_back(std::move(sample));
            s.sync.push_back(idr);
            sample.clear();
            idr = false;
        }
        i = next;
    }
    return s;
}

// `count` samples of the stream (repeated from its start when it is shorter) of `durationMs`.
void AddVideo(MP4FileHandle file, const char* name, uint64_t creation, const Stream& s, int w, int h, int count,
              uint32_t durationMs) {
    MP4TrackId id =
        MP4AddH264VideoTrack(file, 1000, durationMs, uint16_t(w), uint16_t(h), s.sps[1], s.sps[2], s.sps[3], 3);
    MP4SetTrackName(file, id, name);
    MP4AddH264SequenceParameterSet(file, id, s.sps.data(), uint16_t(s.sps.size()));
    MP4AddH264PictureParameterSet(file, id, s.pps.data(), uint16_t(s.pps.size()));
    MP4SetTrackIntegerProperty(file, id, "mdia.mdhd.creationTime", int64_t(creation));
    for (int i = 0; i < count; ++i) {
        const size_t k = size_t(i) % s.samples.size();
        MP4WriteSample(file, id, s.samples[k].data(), uint32_t(s.samples[k].size()), durationMs, 0, s.sync[k]);
    }
}

constexpr uint64_t kCreation = 3700000000;  // seconds since 1904

bool WriteRecording(const std::string& path, const std::string& work, int seconds) {
    const Stream recv = ReadStream(work + "/recv.h264"), send = ReadStream(work + "/send.h264"),
                 share = ReadStream(work + "/share.h264");
    if (recv.samples.empty() || send.samples.empty() || share.samples.empty()) return false;
    MP4FileHandle in = MP4Read((work + "/audio.m4a").c_str());
    if (!in) return false;
    MP4FileHandle file = MP4Create(path.c_str(), 0);
    if (!file) return false;
    MP4SetTimeScale(file, 1000);
    AddVideo(file, "video_recv", kCreation, recv, 1280, 720, seconds * 15, 66);
    AddVideo(file, "video_send", kCreation, send, 1280, 720, seconds * 15, 66);
    AddVideo(file, "share_send", kCreation + uint64_t(seconds / 6), share, 1920, 1080, seconds / 2 * 5, 200);
    const MP4TrackId audioIn = MP4FindTrackId(in, 0, MP4_AUDIO_TRACK_TYPE, 0);
    const MP4TrackId audio = MP4CloneTrack(in, audioIn, file, 0);
    MP4SetTrackIntegerProperty(file, audio, "mdia.mdhd.creationTime", int64_t(kCreation));
    const uint32_t frames = MP4GetTrackNumberOfSamples(in, audioIn);
    const uint64_t wanted = uint64_t(seconds) * 48000 / 1024;
    for (uint64_t i = 0; i < wanted; ++i) MP4CopySample(in, audioIn, MP4SampleId(1 + i % frames), file, audio);
    MP4Close(in, 0);
    MP4Close(file, 0);
    return true;
}

// The composition the conversion makes, as an FFmpeg graph: the received camera with the sent
// one in the top-right corner, the share over both while it runs, with the received camera
// in the corner. Inputs: 0 the recording, 1 the recording again, offset to the share's start.
// grid: each source is first sampled on it ("" keeps the sources' own picture times).
std::string Graph(int shareStart, int shareEnd, const std::string& grid = "") {
    const std::string sharing = "between(t," + std::to_string(shareStart) + "," + std::to_string(shareEnd) + ")";
    return "[0:v:0]" + grid + "split=2[recv][recvsmall];[recvsmall]scale=256:144[recvpip];[0:v:1]scale=256:144," +
           grid + "null[sendpip];[1:v:2]scale=1280:720," + grid +
           "null[share];"
           "[recv][sendpip]overlay=x=1006:y=18:enable='not(" +
           sharing +
           ")'[cams];"
           "[cams][share]overlay=0:0:eof_action=pass:enable='" +
           sharing +
           "'[shown];"
           "[shown][recvpip]overlay=x=1006:y=18:enable='" +
           sharing + "'[out]";
}

// threads: 0 leaves every thread count at FFmpeg's default.
std::vector<std::string> FfmpegCommand(const std::string& recording, int seconds, int threads,
                                       const std::vector<std::string>& encoder, const std::string& out) {
    const std::string t = std::to_string(threads);
    auto threaded = [&](std::initializer_list<std::string> option) {
        return threads > 0 ? std::vector<std::string>(option) : std::vector<std::string>{};
    };
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    auto add = [&](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };
    add(threaded({"-threads", t}));
    add({"-i", recording});
    add(threaded({"-threads", t}));
    add({"-itsoffset", std::to_string(seconds / 6), "-i", recording});
    add(threaded({"-filter_complex_threads", t}));
    add({"-filter_complex", Graph(seconds / 6, seconds * 2 / 3), "-map", "[out]", "-map", "0:a:0", "-c:a", "copy"});
    add(encoder);
    add(threaded({"-threads", t}));
    add({out});
    return args;
}

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string Format(const char* format, double a, double b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The 10 ms grid: each point shows the picture current at it (the last one started at or before).
const std::string kGrid = "settb=AVTB,fps=100:round=up,";

// SSIM at every instant (on the grid) against the composition of the recording's sources.
double TimeExactSsim(const std::string& file, const std::string& recording, int seconds) {
    const std::string graph = Graph(seconds / 6, seconds * 2 / 3, kGrid) +
                              ";[out]setpts=PTS-STARTPTS[ref];[2:v]settb=AVTB,"
                              "setpts=PTS-STARTPTS," +
                              kGrid + "null[shown];[shown][ref]ssim";
    const std::string out = Capture("ffmpeg -nostdin -hide_banner -i '" + recording + "' -itsoffset " +
                                    std::to_string(seconds / 6) + " -i '" + recording + "' -i '" + file +
                                    "' -filter_complex \"" + graph + "\" -f null - 2>&1 | grep -o 'All:[0-9.]*'");
    return out.size() > 4 ? std::atof(out.c_str() + 4) : 0.0;
}

// SSIM picture by picture against a reference file.
double Ssim(const std::string& file, const std::string& reference) {
    const std::string out =
        Capture("ffmpeg -nostdin -hide_banner -i '" + file + "' -i '" + reference +
                "' -lavfi \"[0:v]settb=AVTB,setpts=PTS-STARTPTS[a];[1:v]settb=AVTB,setpts=PTS-STARTPTS[b];"
                "[a][b]ssim\" -f null - 2>&1 | grep -o 'All:[0-9.]*'");
    return out.size() > 4 ? std::atof(out.c_str() + 4) : 0.0;
}

void Print(const char* name, const Measured& m, int seconds) {
    std::printf("  %-24s %6.2f s wall  %5.1fx real time  %6.2f s CPU  %4ld MiB peak%s\n", name, m.wall,
                seconds / m.wall, m.cpu, m.peakKiB / 1024, m.status == 0 ? "" : "  (FAILED)");
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Each build's mctool converts the recording in turn, `runs` times.
int CompareBuilds(const std::string& list, const std::string& recording, const std::string& work, int seconds,
                  int runs) {
    std::vector<std::string> tools;
    for (size_t begin = 0; begin < list.size();) {
        const size_t end = std::min(list.find(' ', begin), list.size());
        if (end > begin) tools.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    if (tools.empty()) return 1;
    std::vector<std::vector<Measured>> measured(tools.size());
    for (int run = 0; run < runs; ++run)
        for (size_t i = 0; i < tools.size(); ++i) {
            const std::string out = work + "/converted_ab" + std::to_string(i) + ".mp4";
            measured[i].push_back(RunMeasured({tools[i], "convert", recording, out, "3", "3", "--force", "--quiet"},
                                              out + ".log"));
        }
    const int cores = UsableCores();
    std::printf("\nmctool convert of %d s on %d cores, builds taking turns (median of %d):\n", seconds, cores, runs);
    int failed = 0;
    for (size_t i = 0; i < tools.size(); ++i) {
        std::vector<double> wall, cpu, peak, idle;
        std::string walls;
        for (const Measured& m : measured[i]) {
            failed += m.status != 0;
            wall.push_back(m.wall);
            cpu.push_back(m.cpu);
            peak.push_back(m.peakKiB / 1024.0);
            idle.push_back(1.0 - m.cpu / (cores * m.wall));
            walls += Format(" %.2f", m.wall);
        }
        std::printf("  %s\n    %6.2f s wall (%s )  %6.2f s CPU  %4.0f MiB peak  %4.1f %% of the cores idle\n",
                    tools[i].c_str(), Median(wall), walls.c_str(), Median(cpu), Median(peak), 100 * Median(idle));
    }
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(12, std::atoi(argv[1])) / 6 * 6 : 60;
    const std::string work = argc > 2 ? argv[2] : "conversion_bench_work";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    mkdir(work.c_str(), 0755);
    // MCTOOL: another build's mctool, to compare builds on the same recording.
    const std::string mctool = std::getenv("MCTOOL") ? std::getenv("MCTOOL") : MCTOOL_PATH;

    // Sources: moving test patterns, encoded by libx264 as a conferencing client would send them.
    // One slice per picture (no sliced threads): each picture is one sample of the recording.
    const std::string x264 =
        " -c:v libx264 -preset veryfast -bf 0 -g 60 -x264-params repeat-headers=1:sliced-threads=0 "
        "-pix_fmt yuv420p -f h264 ";
    const std::string s = std::to_string(seconds);
    if (!Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=15:d=" + s + x264 + work +
               "/recv.h264") ||
        !Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=1280x720:r=15:d=" + s + x264 + work + "/send.h264") ||
        !Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=5:d=" + s + ",hue=h=120" + x264 + work +
               "/share.h264") ||
        !Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=330:r=48000:d=" + s + " -ac 1 -c:a aac -b:a 64k " +
               work + "/audio.m4a"))
        return 1;

    const std::string recording = work + "/recording.mp4";
    if (!WriteRecording(recording, work, seconds)) return 1;
    std::printf("recording: %d s, cameras 1280x720 at 15 fps, share 1920x1080 at 5 fps from %d s to %d s, AAC audio\n",
                seconds, seconds / 6, seconds * 2 / 3);
    if (const char* builds = std::getenv("MCTOOL_AB")) return CompareBuilds(builds, recording, work, seconds, runs);

    // FFmpeg's lossless composition of the sources at the received camera's picture times: the
    // picture-by-picture yardstick.
    const std::string reference = work + "/reference.mkv";
    Measured ref = RunMeasured(
        FfmpegCommand(recording, seconds, 4, {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"}, reference),
        work + "/reference.log");
    if (ref.status != 0) return 1;

    // The commands take turns, `runs` times; each is reported by its run of median wall time.
    const std::string ours = work + "/converted.mp4";
    const std::vector<std::string> encoder = {"-c:v", "libx264", "-preset", "veryfast", "-tune",    "zerolatency",
                                              "-crf", "28",      "-g",      "30",       "-pix_fmt", "yuv420p"};
    struct Contender {
        std::string name, output;
        std::vector<std::string> command;
        std::vector<Measured> runs;
        Measured median;
    };
    std::vector<Contender> contenders = {
        {"mctool convert", ours, {mctool, "convert", recording, ours, "3", "3", "--force", "--quiet"}, {}, {}}};
    for (int threads : {1, 2, 4, 6, 0}) {
        const std::string label = threads ? std::to_string(threads) : "default";
        const std::string out = work + "/ffmpeg_" + label + ".mp4";
        contenders.push_back({"ffmpeg, " + (threads ? label + " thread" + (threads > 1 ? "s" : "") : "default threads"),
                              out,
                              FfmpegCommand(recording, seconds, threads, encoder, out),
                              {},
                              {}});
    }
    for (int run = 0; run < runs; ++run)
        for (Contender& c : contenders) c.runs.push_back(RunMeasured(c.command, c.output + ".log"));
    const int cores = UsableCores();
    std::printf("\nconversion to 1280x720 on %d cores, side by side (median of %d turns):\n", cores, runs);
    size_t best = 1;
    for (size_t i = 0; i < contenders.size(); ++i) {
        Contender& c = contenders[i];
        std::sort(c.runs.begin(), c.runs.end(), [](const Measured& a, const Measured& b) { return a.wall < b.wall; });
        c.median = c.runs[c.runs.size() / 2];
        Print(c.name.c_str(), c.median, seconds);
        if (i > 0 && c.median.wall < contenders[best].median.wall) best = i;
    }
    const Contender& mine = contenders[0];
    const Contender& theirs = contenders[best];
    const double exactOurs = TimeExactSsim(ours, recording, seconds);
    const double exactTheirs = TimeExactSsim(theirs.output, recording, seconds);
    const double pairedOurs = Ssim(ours, reference);
    const double pairedTheirs = Ssim(theirs.output, reference);
    std::printf("  SSIM at every instant (10 ms grid, against the sources' composition): mctool %.4f, %s %.4f\n",
                exactOurs, theirs.name.c_str(), exactTheirs);
    std::printf(
        "  SSIM picture by picture (against FFmpeg's composition at the camera's times): mctool %.4f, %s %.4f\n",
        pairedOurs, theirs.name.c_str(), pairedTheirs);
    std::printf("  mctool speed / fastest ffmpeg (%s): %.2fx (wall)\n", theirs.name.c_str(),
                theirs.median.wall / mine.median.wall);
    const std::string probe =
        "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '";
    std::printf("  pictures: mctool %s, ffmpeg %s\n", Capture(probe + ours + "' | tr -d '\\n'").c_str(),
                Capture(probe + theirs.output + "' | tr -d '\\n'").c_str());

    const std::string job =
        "conversion " + std::to_string(seconds) + " s to 1280x720, " + std::to_string(cores) + " cores: ";
    const std::string at = " (" + theirs.name.substr(8) + ")";
    const bool ok = mine.median.status == 0 && theirs.median.status == 0;
    const double speed = theirs.median.wall / mine.median.wall;
    PrintCompareRow((job + "wall").c_str(), Format("%.2f s", mine.median.wall).c_str(),
                    (Format("%.2f s", theirs.median.wall) + at).c_str(), Format("%.2fx faster", speed).c_str(),
                    ">= 1.5x faster than its fastest", ok && speed >= 1.5);
    PrintCompareRow((job + "CPU").c_str(), Format("%.2f s", mine.median.cpu).c_str(),
                    (Format("%.2f s", theirs.median.cpu) + at).c_str(),
                    Format("%.2f", mine.median.cpu / theirs.median.cpu).c_str(), "<= 1.0 of the fastest",
                    ok && mine.median.cpu <= theirs.median.cpu);
    PrintCompareRow((job + "peak memory").c_str(), Format("%.0f MiB", mine.median.peakKiB / 1024.0).c_str(),
                    (Format("%.0f MiB", theirs.median.peakKiB / 1024.0) + at).c_str(),
                    Format("%.2f", double(mine.median.peakKiB) / double(theirs.median.peakKiB)).c_str(), "<= 70 MiB",
                    ok && mine.median.peakKiB <= 70 * 1024);
    PrintCompareRow((job + "SSIM at every instant").c_str(), Format("%.4f", exactOurs).c_str(),
                    (Format("%.4f", exactTheirs) + at).c_str(), Format("%+.4f", exactOurs - exactTheirs).c_str(),
                    "no lower", ok && exactOurs >= exactTheirs);
    // The SSIM figures compare like with like only at like sizes: the same CRF rules, the same bytes.
    struct stat ourFile {}, theirFile {};
    stat(ours.c_str(), &ourFile);
    stat(theirs.output.c_str(), &theirFile);
    const double ourMiB = double(ourFile.st_size) / (1 << 20), theirMiB = double(theirFile.st_size) / (1 << 20);
    PrintCompareRow((job + "output size").c_str(), Format("%.2f MiB", ourMiB).c_str(),
                    (Format("%.2f MiB", theirMiB) + at).c_str(), Format("%.2f", ourMiB / theirMiB).c_str(),
                    "none (CRF 28 both)", "-");
    PrintCompareRow((job + "SSIM picture by picture").c_str(), Format("%.4f", pairedOurs).c_str(),
                    (Format("%.4f", pairedTheirs) + at).c_str(), Format("%+.4f", pairedOurs - pairedTheirs).c_str(),
                    "none (favours FFmpeg's picture times)", "-");

    // The lengths take turns `runs` times, as the contenders do: this machine's speed drifts by
    // more between runs of one build than a growth of 10 % would show.
    std::printf("\nmctool convert by length (median of %d turns):\n", runs);
    const int factors[] = {1, 2, 4};
    std::vector<Measured> byLength[3];
    for (int k = 0; k < 3; ++k)
        if (!WriteRecording(work + "/recording_" + std::to_string(factors[k]) + "x.mp4", work, seconds * factors[k]))
            return 1;
    for (int run = 0; run < runs; ++run)
        for (int k = 0; k < 3; ++k) {
            const std::string name = std::to_string(factors[k]) + "x.mp4";
            const std::string src = work + "/recording_" + name, dst = work + "/converted_" + name;
            byLength[k].push_back(RunMeasured({mctool, "convert", src, dst, "3", "3", "--force", "--quiet"}, dst + ".log"));
        }
    double perSecond1 = 0, cpuPerSecond1 = 0;
    long peak1 = 0;
    for (int k = 0; k < 3; ++k) {
        const int length = seconds * factors[k];
        std::vector<Measured>& all = byLength[k];
        bool failed = false;
        std::vector<double> walls, cpus;
        std::vector<long> peaks;
        for (const Measured& m : all) {
            failed |= m.status != 0;
            walls.push_back(m.wall);
            cpus.push_back(m.cpu);
            peaks.push_back(m.peakKiB);
        }
        std::sort(peaks.begin(), peaks.end());
        Measured m;
        m.wall = Median(walls);
        m.cpu = Median(cpus);
        m.peakKiB = peaks[peaks.size() / 2];
        if (k == 0) {
            perSecond1 = m.wall / length;
            cpuPerSecond1 = m.cpu / length;
            peak1 = m.peakKiB;
        }
        std::printf(
            "  %dx (%4d s): %7.2f s wall, %7.2f s CPU, %6ld MiB peak; time per recorded second %.3f s "
            "(%.2fx of 1x), peak %.2fx of 1x%s\n",
            factors[k], length, m.wall, m.cpu, m.peakKiB / 1024, m.wall / length, m.wall / length / perSecond1,
            double(m.peakKiB) / double(peak1), failed ? "  (FAILED)" : "");
        if (factors[k] == 4) {
            // Linear by the CPU time, the work done; wall time also follows the machine's load.
            const double growth = m.cpu / length / cpuPerSecond1, memory = double(m.peakKiB) / double(peak1);
            PrintCompareRow(
                (job + "CPU per second, 4x the length").c_str(),
                (Format("%.2fx of 1x", growth) + Format(" (wall %.2fx)", m.wall / length / perSecond1)).c_str(), "-",
                "-", "<= 1.1x (linear)", !failed && growth <= 1.1);
            PrintCompareRow((job + "peak memory, 4x the length").c_str(), Format("%.2fx of 1x", memory).c_str(), "-",
                            "-", "<= 1.05x (flat)", !failed && memory <= 1.05);
        }
    }
    for (int factor : factors) std::remove((work + "/recording_" + std::to_string(factor) + "x.mp4").c_str());
    return 0;
}
