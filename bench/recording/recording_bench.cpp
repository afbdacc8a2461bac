// CPU cost of recording six H.264 streams, fed as fast as possible, next to ffmpeg -c copy
// muxing the same streams into one MP4, measured in the same run.
//   recording_bench [rounds=3] [seconds=1800] [nal|frame [rate]: our side alone, for a profiler]
// The streams are made by ffmpeg/libx264 once, in clips of ten minutes, and cached beside the
// binary. Both sides do the same work inside the timing: read the byte streams in blocks, cut
// them into NAL units (or frames) and interleave them by time, then write the MP4. Before each
// run the inputs are read once, so both find them in the page cache, and the output of the
// previous run is removed. A put the full queue refuses is tried again, so every sample is
// recorded. Each side runs twice: as fast as possible, and paced at 300 times the media's own
// pace (ffmpeg -readrate), a live meeting compressed, where our queue stays short as it does
// in a meeting and the worker finds the bytes still in the cache. FFmpeg's start-up (`ffmpeg -version`) is reported as
// a share of its run: the length should keep it under 2 %. Prints COMPARE lines for bench/compare.sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

struct Cost {
    double cpu = 0;   // user + system seconds
    double wall = 0;  // seconds
    double user = 0;  // of cpu
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuOf(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One Annex-B file read in blocks and cut into access units as a host receives them: FFmpeg
// reads its inputs the same way, so neither side pays for holding a whole file in fresh memory.
// The access unit handed out stays valid until the next call.
class StreamReader {
public:
    // Small enough that what a read brings stays in the cache while it is cut and put.
    static constexpr size_t kBlockBytes = 256u << 10;
    // Each read lands at the address its file offset has in a page, as FFmpeg's aligned read
    // buffer does: the kernel's copy from the page cache then runs without the slower unaligned
    // form, which is no work of a recorder's.
    static constexpr size_t kAlign = 64;

    explicit StreamReader(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kBlockBytes + kAlign) {}
    ~StreamReader() {
        if (fd_ >= 0) close(fd_);
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // The next access unit: its bytes and its NAL units (spans relative to Base()).
    const mctest::AccessUnitSpan* Next() {
        while (next_ + 1 >= index_.units.size() && !(eof_ && next_ < index_.units.size())) {
            if (eof_ || !Refill()) return nullptr;
        }
        return &index_.units[next_++];
    }
    const uint8_t* Base() const { return Start() + shift_; }
    const mctest::NalSpan& Nal(size_t n) const { return index_.nals[n]; }

private:
    uint8_t* Start() { return buffer_.data() + (kAlign - reinterpret_cast<uintptr_t>(buffer_.data()) % kAlign) % kAlign; }
    const uint8_t* Start() const { return const_cast<StreamReader*>(this)->Start(); }
    size_t Room() const { return buffer_.size() - kAlign; }

    // Keeps the access unit not yet known to be whole (the last one cut), reads on behind it,
    // and cuts again from it.
    bool Refill() {
        const size_t consumed = next_ < index_.units.size() ? index_.units[next_].frameStart : end_;
        const size_t kept = end_ - consumed;
        // The kept bytes go where the next read then starts at its file offset's alignment.
        const size_t shift = (fileOffset_ - kept) % kAlign;
        std::memmove(Start() + shift, Base() + consumed, kept);
        shift_ = shift;
        end_ = kept;
        if (shift_ + end_ >= Room()) {  // an access unit larger than the block
            const size_t before = static_cast<size_t>(Start() - buffer_.data());
            buffer_.resize(buffer_.size() * 2);
            const size_t after = static_cast<size_t>(Start() - buffer_.data());
            if (after != before) std::memmove(buffer_.data() + after, buffer_.data() + before, shift_ + end_);
        }
        while (shift_ + end_ < Room()) {
            const ssize_t n = read(fd_, Start() + shift_ + end_, Room() - shift_ - end_);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            end_ += static_cast<size_t>(n);
            fileOffset_ += static_cast<size_t>(n);
        }
        mctest::IndexAnnexB(Base(), end_, index_);
        next_ = 0;
        return !index_.units.empty();
    }

    int fd_;
    std::vector<uint8_t> buffer_;
    size_t shift_ = 0;       // where the bytes begin after Start()
    size_t end_ = 0;         // bytes held from Base() on
    size_t fileOffset_ = 0;  // of the byte after them
    bool eof_ = false;
    mctest::AnnexBIndex index_;
    size_t next_ = 0;
};

// The six streams' access units in the order a live meeting delivers them: by time, and in
// stream order at equal times. visit(stream, timestamp, reader, unit) is called for each, at
// rate times the media's own pace (0: as fast as they can be read).
template <typename Visit>
void Interleave(const std::vector<std::string>& inputs, double rate, Visit&& visit) {
    const uint32_t base = 100000;
    std::vector<std::unique_ptr<StreamReader>> readers;
    std::vector<const mctest::AccessUnitSpan*> heads;
    std::vector<size_t> counts(inputs.size(), 0);
    for (const std::string& input : inputs) {
        readers.push_back(std::make_unique<StreamReader>(input));
        heads.push_back(readers.back()->Next());
    }
    auto timeOf = [&](size_t k) {
        return base + static_cast<uint32_t>(counts[k] * 1000 / static_cast<size_t>(kStreams[k].fps));
    };
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        size_t best = inputs.size();
        for (size_t k = 0; k < inputs.size(); ++k)
            if (heads[k] && (best == inputs.size() || timeOf(k) < timeOf(best))) best = k;
        if (best == inputs.size()) return;
        if (rate > 0) {
            // Sleeps only when a millisecond or more ahead, so pacing costs few system calls.
            const auto due = start + std::chrono::duration<double, std::milli>((timeOf(best) - base) / rate);
            if (due - std::chrono::steady_clock::now() >= std::chrono::milliseconds(1))
                std::this_thread::sleep_until(due);
        }
        visit(best, timeOf(best), *readers[best], *heads[best]);
        ++counts[best];
        heads[best] = readers[best]->Next();
    }
}

// A put the queue could not take yet is tried again, as a host slows down when the recorder
// falls behind: the library must record every sample, never gain by dropping some.
template <typename Put>
void PutUntilQueued(Put&& put, size_t& retries) {
    while (put() == RC_SAMPLE_NOT_QUEUED) {
        ++retries;
        usleep(200);
    }
}

// The same warm page cache for both sides, and no output file left from a previous run.
void Prepare(const std::vector<std::string>& inputs, const std::string& out) {
    std::vector<char> block(1 << 20);
    for (const std::string& input : inputs) {
        if (FILE* f = std::fopen(input.c_str(), "rb")) {
            while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
            }
            std::fclose(f);
        }
    }
    std::remove(out.c_str());
}

// Our library: every NAL unit (or whole frame) of the six streams in timestamp order, then Close.
Cost RecordWithLibrary(const std::vector<std::string>& inputs, bool frames, double rate, const std::string& out,
                       size_t& retries) {
    rusage before{}, after{};
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return {};
    Prepare(inputs, out);
    const auto start = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &before);
    record->Open(out.c_str(), 0);
    Interleave(
        inputs, rate, [&](size_t k, uint32_t ts, const StreamReader& reader, const mctest::AccessUnitSpan& unit) {
            const StreamSpec& s = kStreams[k];
            VideoSampleInfo info{};
            info.width = static_cast<uint32_t>(s.width);
            info.height = static_cast<uint32_t>(s.height);
            if (frames) {
                info.endOfSample = 1;
                const uint8_t* bytes = reader.Base() + unit.frameStart;
                const uint32_t length = static_cast<uint32_t>(unit.frameEnd - unit.frameStart);
                PutUntilQueued([&] { return record->PutVideoFrame(ts, &info, bytes, length, s.index); }, retries);
                return;
            }
            for (size_t n = unit.firstNal; n < unit.firstNal + unit.nalCount; ++n) {
                const mctest::NalSpan& nal = reader.Nal(n);
                info.endOfSample = n + 1 == unit.firstNal + unit.nalCount ? 1 : 0;
                const uint32_t length = static_cast<uint32_t>(nal.end - nal.start);
                PutUntilQueued(
                    [&] { return record->PutVideoSample(ts, &info, reader.Base() + nal.start, length, s.index); },
                    retries);
            }
        });
    record->Close();
    getrusage(RUSAGE_SELF, &after);
    const auto end = std::chrono::steady_clock::now();
    record->ReleaseReference();
    return {CpuOf(after) - CpuOf(before), std::chrono::duration<double>(end - start).count(),
            Seconds(after.ru_utime) - Seconds(before.ru_utime)};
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
    return {CpuOf(usage), std::chrono::duration<double>(end - start).count(), Seconds(usage.ru_utime)};
}

// ffmpeg -c copy of the six byte streams into one MP4, its inputs read at rate times their
// pace (-readrate; 0: as fast as it can).
Cost MuxWithFfmpeg(const std::vector<std::string>& inputs, double rate, const std::string& out) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    for (size_t i = 0; i < inputs.size(); ++i) {
        args.insert(args.end(), {"-framerate", std::to_string(kStreams[i].fps)});
        if (rate > 0) args.insert(args.end(), {"-readrate", std::to_string(rate)});
        args.insert(args.end(), {"-i", inputs[i]});
    }
    for (size_t i = 0; i < inputs.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
    args.insert(args.end(), {"-c", "copy", out});
    Prepare(inputs, out);
    return RunChild(args);
}

// The six streams of the given length, made by ffmpeg once and cached: in clips of at most
// kClipSeconds (each a whole number of keyframe intervals, beginning with its parameter sets and
// a keyframe), joined for longer lengths, as a long stream costs minutes to encode.
constexpr int kClipSeconds = 600;
// The paced runs: thirty minutes in six seconds, well within what either side sustains.
constexpr double kPacedRate = 300;

std::vector<std::string> Media(int seconds) {
    const int clipSeconds = std::min(seconds, kClipSeconds);
    const int clips = (seconds + clipSeconds - 1) / clipSeconds;
    const std::string clipDir = std::string(MC_BENCH_MEDIA_DIR) + "/" + std::to_string(clipSeconds) + "s";
    const std::string dir = std::string(MC_BENCH_MEDIA_DIR) + "/" + std::to_string(clips * clipSeconds) + "s";
    std::vector<std::string> inputs;
    for (const StreamSpec& s : kStreams) {
        char recipe[512];
        std::snprintf(recipe, sizeof recipe,
                      "-f lavfi -i %s=size=%dx%d:rate=%d%s -t %d -c:v libx264 -preset veryfast -profile:v %s "
                      "-b:v %s -maxrate %s -bufsize %s -bf 0 -g %d -pix_fmt yuv420p",
                      s.source, s.width, s.height, s.fps, s.filter, clipSeconds, s.profile, s.bitrate, s.bitrate,
                      s.bitrate, s.fps * 4);
        const std::string clip = mctest::CachedMedia(clipDir + "/" + s.file, recipe);
        if (clip.empty()) return {};
        const std::string path = dir + "/" + s.file;
        if (clips > 1 && access(path.c_str(), R_OK) != 0) {
            std::string join = "mkdir -p '" + dir + "' && cat";
            for (int c = 0; c < clips; ++c) join += " '" + clip + "'";
            const std::string tmp = path + ".tmp" + std::to_string(getpid());
            if (mctest::Run(join + " > '" + tmp + "' && mv '" + tmp + "' '" + path + "'").status != 0) return {};
        }
        inputs.push_back(clips > 1 ? path : clip);
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1800;
    set_external_trace_mask(-1);
    const std::vector<std::string> inputs = Media(seconds);
    if (inputs.empty()) return 1;
    const int length = seconds > kClipSeconds ? (seconds + kClipSeconds - 1) / kClipSeconds * kClipSeconds : seconds;

    // recording_bench ROUNDS SECONDS nal|frame [RATE]: our side alone, for a profiler.
    if (argc > 3) {
        const bool frames = std::strcmp(argv[3], "frame") == 0;
        const double rate = argc > 4 ? std::atof(argv[4]) : 0;
        char dir[] = "/tmp/recording_profile_XXXXXX";
        if (!mkdtemp(dir)) return 1;
        size_t retries = 0;
        for (int r = 0; r < rounds; ++r) {
            const Cost c = RecordWithLibrary(inputs, frames, rate, std::string(dir) + "/ours.mp4", retries);
            std::printf("%s: CPU %.3f s (user %.3f, system %.3f), wall %.3f s\n", frames ? "PutVideoFrame" : "PutVideoSample",
                        c.cpu, c.user, c.cpu - c.user, c.wall);
        }
        mctest::Run(std::string("rm -rf '") + dir + "'");
        return 0;
    }

    size_t bytes = 0, units = 0, nalCount = 0;
    Interleave(inputs, 0, [&](size_t, uint32_t, const StreamReader& reader, const mctest::AccessUnitSpan& unit) {
        ++units;
        nalCount += unit.nalCount;
        for (size_t n = unit.firstNal; n < unit.firstNal + unit.nalCount; ++n)
            bytes += reader.Nal(n).end - reader.Nal(n).start;
    });

    char dirPattern[] = "/tmp/recording_bench_XXXXXX";
    const char* dir = mkdtemp(dirPattern);
    if (!dir) return 1;
    const std::string ours = std::string(dir) + "/ours.mp4", theirs = std::string(dir) + "/ffmpeg.mp4";
    // Two ways to feed: as fast as possible, where our queue fills and the worker reads every
    // byte back from memory, and a live meeting compressed kPacedRate times, both sides paced.
    const double rates[2] = {0, kPacedRate};
    struct Side {
        std::vector<double> cpu, wall;
        void Add(const Cost& c) {
            cpu.push_back(c.cpu);
            wall.push_back(c.wall);
        }
    };
    Side sides[2][3];  // [fast, paced][NAL units, whole frames, ffmpeg]
    std::string probe;
    size_t retries = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int paced = 0; paced < 2; ++paced) {
            for (int frames = 0; frames < 2; ++frames) {
                sides[paced][frames].Add(RecordWithLibrary(inputs, frames != 0, rates[paced], ours, retries));
                if (r == 0 && paced == 0) probe += mctest::ProbeComplaints(ours);
            }
            sides[paced][2].Add(MuxWithFfmpeg(inputs, rates[paced], theirs));
        }
    }

    const double perHour = 3600.0 / length;
    std::printf("six H.264 streams, %d s of meeting: %zu access units, %zu NAL units, %.1f MB; median of %d rounds\n",
                length, units, nalCount, static_cast<double>(bytes) / 1e6, rounds);
    const char* names[3] = {"library, PutVideoSample", "library, PutVideoFrame", "ffmpeg -c copy"};
    for (int paced = 0; paced < 2; ++paced) {
        if (paced)
            std::printf("paced at %.0fx real time (ffmpeg -readrate %.0f):\n", kPacedRate, kPacedRate);
        else
            std::printf("as fast as possible:\n");
        for (int k = 0; k < 3; ++k) {
            const Side& side = sides[paced][k];
            std::printf("  %-26s CPU %7.3f s (%6.2f s per hour of meeting)  wall %7.3f s (%6.0fx real time)\n",
                        names[k], Median(side.cpu), Median(side.cpu) * perHour, Median(side.wall),
                        length / Median(side.wall));
        }
        std::printf("  CPU ratio library / ffmpeg: %.3f with NAL units, %.3f with frames (target <= 0.3)\n",
                    Median(sides[paced][0].cpu) / Median(sides[paced][2].cpu),
                    Median(sides[paced][1].cpu) / Median(sides[paced][2].cpu));
    }
    std::printf("puts tried again because the queue was full: %zu\n", retries);
    std::printf("ffprobe on our files: %s\n", probe.empty() ? "no complaints" : probe.c_str());
    std::vector<double> startup;
    for (int r = 0; r < rounds; ++r) startup.push_back(RunChild({"ffmpeg", "-v", "error", "-version"}).cpu);
    const double startupShare = Median(startup) / Median(sides[0][2].cpu);
    std::printf("ffmpeg start-up (ffmpeg -version): %.3f s CPU, %.1f %% of its run (should be under 2 %%)\n",
                Median(startup), 100.0 * startupShare);
    char job[160], a[64], b[96], ratio[64];
    for (int paced = 0; paced < 2; ++paced) {
        const double theirs = Median(sides[paced][2].cpu);
        for (int frames = 0; frames < 2; ++frames) {
            const double cpu = Median(sides[paced][frames].cpu);
            char regime[48];
            std::snprintf(regime, sizeof regime, paced ? "paced at %.0fx real time" : "as fast as possible",
                          kPacedRate);
            std::snprintf(job, sizeof job, "recording CPU, six H.264 streams of %d s, %s, %s", length,
                          frames ? "whole frames" : "NAL units", regime);
            std::snprintf(a, sizeof a, "%.3f s", cpu);
            char how[32] = "";
            if (paced) std::snprintf(how, sizeof how, ", -readrate %.0f", kPacedRate);
            std::snprintf(b, sizeof b, "%.3f s (-c copy%s; start-up %.1f %%)", theirs, how,
                          100.0 * Median(startup) / theirs);
            std::snprintf(ratio, sizeof ratio, "%.2f", cpu / theirs);
            PrintCompareRow(job, a, b, ratio, "<= 0.3", probe.empty() && cpu <= 0.3 * theirs);
        }
    }
    mctest::Run(std::string("rm -rf '") + dir + "'");
    return 0;
}
