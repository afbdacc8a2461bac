// mp4file figures, all through the C surface:
//   mp4file_bench write <dir> [MiB]          MP4WriteSample vs plain fwrite, samples of 1..100 KiB
//   mp4file_bench remux <src.mp4> <dir>      MP4Read + MP4ReadSample + MP4WriteSample of an H.264 file
//   mp4file_bench read <dir> <minutes>...    per-call cost of MP4GetSampleTime/GetSampleSync/ReadSample
//   mp4file_bench large <src.mp4> <out> <GiB> loops an H.264 clip (+ AAC) into a file of that size

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compare_row.h"
#include "mp4file/mp4file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Sample {
    size_t offset;  // into the pool
    uint32_t size;
    // In ticks of the track's own time scale. The synthetic samples count milliseconds; those from
    // LoadTrack keep the source's ticks, so Large can write them unchanged to a track cloned from
    // that source.
    uint32_t duration;
    bool sync;
};

// The size of mp4file's write buffer (FileWriter::kBufferSize): fwrite gets a buffer as large, so
// both sides hold as much and could make system calls of the same size.
constexpr size_t kBufferSize = 256 << 10;

// Wall time and the CPU time of the writing thread (user and system: the copy into the page
// cache is the kernel's part of it). The CPU time is the steadier figure on a loaded machine.
struct Timing {
    double wall;
    double cpu;
};

// Counts the calling thread alone, so work done on another thread would show in the wall time but
// not here.
double ThreadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs write once between two pairs of clock readings. The callable has to open, fill and close
// the file itself, so that flushing and finishing the file are part of the figure.
template <typename Fn>
Timing Time(const std::string& path, Fn&& write) {
    auto t0 = Clock::now();
    double c0 = ThreadCpu();
    write();
    double c1 = ThreadCpu();
    auto t1 = Clock::now();
    // Deleted after both clocks have stopped: the removal costs the writer nothing, and the next
    // round creates a new file instead of truncating an old one.
    unlink(path.c_str());
    return {Seconds(t0, t1), c1 - c0};
}

Timing TimeFwrite(const std::string& path, const std::vector<uint8_t>& pool, const std::vector<Sample>& samples) {
    return Time(path, [&] {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::setvbuf(f, nullptr, _IOFBF, kBufferSize);
        for (const Sample& s : samples) std::fwrite(pool.data() + s.offset, 1, s.size, f);
        // Closing inside the timed part charges the flush of the last buffered bytes to fwrite, as
        // MP4Close is charged to the other side.
        std::fclose(f);
    });
}

Timing TimeMp4(const std::string& path, const std::vector<uint8_t>& pool, const std::vector<Sample>& samples) {
    return Time(path, [&] {
        MP4FileHandle f = MP4Create(path.c_str());
        MP4SetTimeScale(f, 1000);
        MP4TrackId t = MP4AddH264VideoTrack(f, 1000, 1000, 1920, 1080, 100, 0, 40, 3);
        for (const Sample& s : samples) MP4WriteSample(f, t, pool.data() + s.offset, s.size, s.duration, 0, s.sync);
        MP4Close(f);
    });
}

// Takes a copy because it sorts. The vector must not be empty; nine values give index 4, the true
// middle, while an even count gives the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The values are times, so the smallest is the fastest run. The vector must not be empty.
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Times both writers over the same samples, rounds interleaved (and which goes first alternating)
// so both see the same machine state; prints medians and best runs, and the comparison row when
// job is given.
void Compare(const char* what, const std::string& dir, const std::vector<uint8_t>& pool,
             const std::vector<Sample>& samples, const char* job = nullptr) {
    // An odd count makes the median a run that was really measured.
    constexpr int kRounds = 9;
    uint64_t bytes = 0;
    // Payload bytes only. What the MP4 adds around the samples is not credited to it, so both
    // speeds are computed from the same number.
    for (const Sample& s : samples) bytes += s.size;
    std::vector<double> fwWall, fwCpu, mpWall, mpCpu;
    for (int round = 0; round < kRounds; ++round) {
        Timing fw, mp;
        // Even rounds start with fwrite and odd rounds with the MP4 writer.
        if (round % 2) {
            mp = TimeMp4(dir + "/bench_mp4.mp4", pool, samples);
            fw = TimeFwrite(dir + "/bench_fwrite.bin", pool, samples);
        } else {
            fw = TimeFwrite(dir + "/bench_fwrite.bin", pool, samples);
            mp = TimeMp4(dir + "/bench_mp4.mp4", pool, samples);
        }
        fwWall.push_back(fw.wall);
        fwCpu.push_back(fw.cpu);
        mpWall.push_back(mp.wall);
        mpCpu.push_back(mp.cpu);
    }
    // Decimal megabytes, unlike the MiB that Write takes as its target.
    double mb = double(bytes) / 1e6;
    std::printf("%s: %zu samples, %.1f MB, %d rounds, buffers of %zu KiB on both sides\n", what, samples.size(), mb,
                kRounds, kBufferSize >> 10);
    std::printf("  %-22s wall: median %8.1f MB/s  best %8.1f MB/s   CPU: median %8.1f MB/s  best %8.1f MB/s\n",
                "fwrite, same buffer", mb / Median(fwWall), mb / Best(fwWall), mb / Median(fwCpu), mb / Best(fwCpu));
    std::printf("  %-22s wall: median %8.1f MB/s  best %8.1f MB/s   CPU: median %8.1f MB/s  best %8.1f MB/s\n",
                "MP4WriteSample", mb / Median(mpWall), mb / Best(mpWall), mb / Median(mpCpu), mb / Best(mpCpu));
    // Both sides write the same bytes, so fwrite's time over the MP4 time is already the speed
    // ratio: 0.50 s against 0.40 s gives 1.25, meaning the MP4 writer is faster.
    double wallRatio = Median(fwWall) / Median(mpWall), cpuRatio = Median(fwCpu) / Median(mpCpu);
    std::printf("  ratio MP4WriteSample / fwrite (speed): wall median %.3f  CPU median %.3f\n", wallRatio, cpuRatio);
    // Remux passes no job and so prints no row. The verdict in the row rests on the wall median;
    // the CPU ratio is shown but not judged.
    if (job) {
        char ours[64], theirs[96], ratio[48];
        std::snprintf(ours, sizeof ours, "%.0f MB/s (CPU %.0f MB/s)", mb / Median(mpWall), mb / Median(mpCpu));
        std::snprintf(theirs, sizeof theirs, "fwrite, %zu KiB buffer: %.0f MB/s (CPU %.0f MB/s)", kBufferSize >> 10,
                      mb / Median(fwWall), mb / Median(fwCpu));
        std::snprintf(ratio, sizeof ratio, "%.2fx (CPU %.2fx)", wallRatio, cpuRatio);
        PrintCompareRow(job, ours, theirs, ratio, ">= 1.0x", wallRatio >= 1.0);
    }
}

int Write(const std::string& dir, size_t mib) {
    // A fixed seed gives the same pool bytes on each run, so results can be compared between runs.
    std::mt19937 rng(42);
    std::vector<uint8_t> pool(size_t(128) << 20);
    for (auto& b : pool) b = uint8_t(rng());
    std::vector<Sample> samples;
    uint64_t total = 0;
    size_t pos = 0;
    std::uniform_int_distribution<uint32_t> size(1024, 100 * 1024);
    // Stops at the first sample that reaches the target, so the total overshoots by less than one
    // sample, under 100 KiB. The cast comes before the shift to keep the product in 64 bits.
    while (total < (uint64_t(mib) << 20)) {
        uint32_t n = size(rng);
        // Wraps before the sample would run past the pool. The new start is at most 4095, so the
        // largest sample of 102400 bytes fits again. Samples therefore share pool bytes once the
        // total exceeds 128 MiB.
        if (pos + n > pool.size()) pos = rng() % 4096;  // arbitrary source alignment
        // The size is read before the append, so samples 0, 30, 60 and so on are sync samples,
        // about one a second at 33 ms each.
        samples.push_back({pos, n, 33, samples.size() % 30 == 0});
        pos += n;
        total += n;
    }
    Compare("synthetic samples 1..100 KiB", dir, pool, samples, "mp4file sample writing (1..100 KiB samples)");
    return 0;
}

// Appends the samples of the first track of the given type to pool and samples. With keep set, the
// file stays open and the caller must close it; keepTrack must then be given too, as it is written
// without a check of its own.
bool LoadTrack(const char* src, const char* type, std::vector<uint8_t>& pool, std::vector<Sample>& samples,
               MP4FileHandle* keep = nullptr, MP4TrackId* keepTrack = nullptr) {
    MP4FileHandle f = MP4Read(src);
    if (!f) return false;
    MP4TrackId t = MP4FindTrackId(f, 0, type);
    uint32_t n = MP4GetTrackNumberOfSamples(f, t);
    // Sample ids start at 1, not 0.
    for (uint32_t i = 1; i <= n; ++i) {
        // A null pointer asks the library to allocate the buffer, which is why MP4Free follows
        // once the bytes are copied.
        uint8_t* p = nullptr;
        uint32_t size = 0;
        MP4Duration d = 0;
        bool sync = false;
        if (!MP4ReadSample(f, t, i, &p, &size, nullptr, &d, nullptr, &sync)) return false;
        // Records the pool's size before the bytes go in, so this must precede the insert: samples
        // of 500 and 300 bytes get offsets 0 and 500. Offsets stay valid when the growing pool
        // moves in memory; pointers would not.
        samples.push_back({pool.size(), size, uint32_t(d), sync});
        pool.insert(pool.end(), p, p + size);
        MP4Free(p);
    }
    if (keep) {
        *keep = f;
        *keepTrack = t;
    } else {
        MP4Close(f);
    }
    return true;
}

int Remux(const char* src, const std::string& dir) {
    // In-process remux of the same file FFmpeg remuxes with -c copy: open, read every sample, write.
    std::vector<double> times;
    uint64_t bytes = 0;
    for (int round = 0; round < 5; ++round) {
        std::string out = dir + "/bench_remux.mp4";
        auto t0 = Clock::now();
        MP4FileHandle in = MP4Read(src);
        MP4FileHandle o = MP4Create(out.c_str());
        MP4SetTimeScale(o, 1000);
        MP4TrackId v = MP4FindTrackId(in, 0, "vide");
        // Copies the first video track alone; audio in the source is left out of the output and of
        // the figure.
        MP4CopyTrack(in, v, o);
        MP4Close(o);
        MP4Close(in);
        auto t1 = Clock::now();
        times.push_back(Seconds(t0, t1));
        // The file is measured after the clock stops. Its size includes the container's own data,
        // unlike the payload count in Compare.
        FILE* f = std::fopen(out.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        bytes = uint64_t(std::ftell(f));
        std::fclose(f);
        unlink(out.c_str());
    }
    // The indexes below depend on the five rounds: after sorting, times[2] is the median and
    // times[0] the fastest.
    std::sort(times.begin(), times.end());
    std::printf("mp4file remux (MP4Read + MP4CopyTrack): %.1f MB out, median %.3f s = %.1f MB/s, best %.1f MB/s\n",
                bytes / 1e6, times[2], bytes / 1e6 / times[2], bytes / 1e6 / times[0]);
    std::vector<uint8_t> pool;
    std::vector<Sample> samples;
    // The second half loads the samples into memory first, so Compare times writing without any
    // reading of the source.
    if (!LoadTrack(src, "vide", pool, samples)) return 1;
    Compare("H.264 samples of the same file", dir, pool, samples);
    return 0;
}

int Read(const std::string& dir, int argc, char** argv) {
    std::printf("%8s %9s %14s %14s %14s %14s\n", "minutes", "samples", "GetSampleTime", "GetSampleSync", "ReadSample",
                "random Time");
    for (int a = 0; a < argc; ++a) {
        int minutes = std::atoi(argv[a]);
        std::string path = dir + "/bench_read_" + std::to_string(minutes) + ".mp4";
        // 30 fps, durations 33/34 ms like the recorder writes, a sync sample every 2 s, 300-byte samples.
        {
            MP4FileHandle f = MP4Create(path.c_str());
            MP4SetTimeScale(f, 1000);
            MP4TrackId t = MP4AddH264VideoTrack(f, 1000, 1000, 1280, 720, 77, 0, 31, 3);
            MP4TrackId au = MP4AddAudioTrack(f, 48000, 1024);
            std::vector<uint8_t> b(300, 1);
            uint32_t n = uint32_t(minutes) * 60 * 30;
            uint64_t audioTime = 0;
            for (uint32_t i = 0; i < n; ++i) {
                // Subtracting two rounded-down timestamps keeps the sum exact: frames 0, 1 and 2
                // get 33, 33 and 34 ms, which makes 100 ms with no drift.
                MP4WriteSample(f, t, b.data(), 300, (i + 1) * 1000 / 30 - i * 1000 / 30, 0, i % 60 == 0);
                // Writes audio until it reaches the end of this video frame, so the two tracks
                // interleave. After frame 0, which ends at 33 ms, audio goes from 0 to 21 to 42
                // ms: two samples.
                while (audioTime * 1000 / 48000 < uint64_t(i + 1) * 1000 / 30) {
                    MP4WriteSample(f, au, b.data(), 170);
                    audioTime += 1024;
                }
            }
            // The file must be finished here before it is opened again for reading below.
            MP4Close(f);
        }
        MP4FileHandle f = MP4Read(path.c_str());
        MP4TrackId t = MP4FindTrackId(f, 0, "vide");
        uint32_t n = MP4GetTrackNumberOfSamples(f, t);
        // Volatile, so the compiler has to carry out each addition and cannot drop the loops as
        // unused work.
        volatile uint64_t sink = 0;
        auto t0 = Clock::now();
        for (uint32_t i = 1; i <= n; ++i) sink = sink + MP4GetSampleTime(f, t, i);
        auto t1 = Clock::now();
        for (uint32_t i = 1; i <= n; ++i) sink = sink + uint64_t(MP4GetSampleSync(f, t, i));
        auto t2 = Clock::now();
        for (uint32_t i = 1; i <= n; ++i) {
            uint8_t* p = nullptr;
            uint32_t size = 0;
            MP4Duration d = 0, o = 0;
            bool s = false;
            // This figure includes the library's allocation of the buffer and the matching
            // MP4Free, as a caller would pay for both.
            if (MP4ReadSample(f, t, i, &p, &size, nullptr, &d, &o, &s)) {
                sink = sink + p[0];
                MP4Free(p);
            }
        }
        auto t3 = Clock::now();
        std::mt19937 rng(1);
        std::vector<uint32_t> order(n);
        // The ids are drawn before t4, which keeps the generator out of the timing. They lie in
        // 1..n and may repeat.
        for (auto& x : order) x = 1 + rng() % n;
        auto t4 = Clock::now();
        for (uint32_t x : order) sink = sink + MP4GetSampleTime(f, t, x);
        auto t5 = Clock::now();
        // Average per call: 0.0018 s over 18000 samples is 100 ns.
        auto ns = [n](Clock::time_point a, Clock::time_point b) { return Seconds(a, b) * 1e9 / n; };
        // The total spans the three sequential passes, t0 to t3, and leaves out the random one.
        std::printf("%8d %9u %11.1f ns %11.1f ns %11.1f ns %11.1f ns   (total %.3f s)\n", minutes, n, ns(t0, t1),
                    ns(t1, t2), ns(t2, t3), ns(t4, t5), Seconds(t0, t3));
        MP4Close(f);
        unlink(path.c_str());
    }
    return 0;
}

int Large(const char* src, const char* out, double gib) {
    std::vector<uint8_t> vpool, apool;
    std::vector<Sample> vs, as;
    MP4FileHandle in = nullptr;
    MP4TrackId inTrack = 0;
    // Video is loaded first and its file kept open, since the track is cloned from it below. Audio
    // is loaded through a separate open that LoadTrack closes itself.
    if (!LoadTrack(src, "vide", vpool, vs, &in, &inTrack) || !LoadTrack(src, "soun", apool, as)) {
        std::fprintf(stderr, "cannot read %s\n", src);
        return 1;
    }
    MP4FileHandle f = MP4Create(out, 0);  // no 64-bit flag: the switch must happen by itself
    MP4SetTimeScale(f, 1000);
    MP4TrackId v = MP4CloneTrack(in, inTrack, f);
    MP4FileHandle ain = MP4Read(src);
    MP4TrackId a = MP4CloneTrack(ain, MP4FindTrackId(ain, 0, "soun"), f);
    // Both sources can be closed before the writing starts, because the sample bytes are already
    // in the two pools.
    MP4Close(ain);
    MP4Close(in);
    // Fractions work: 0.5 gives 536870912 bytes. The limit is compared with sample bytes and only
    // between clips, so the output can exceed it by up to a clip plus the container's data.
    uint64_t limit = uint64_t(gib * double(1ull << 30));
    uint64_t written = 0, vTime = 0, aTime = 0;
    uint32_t vScale = MP4GetTrackTimeScale(f, v), aScale = MP4GetTrackTimeScale(f, a);
    uint64_t vCount = 0, aCount = 0;
    auto t0 = Clock::now();
    // Whole clips, so every loop starts at a sync sample and the file decodes end to end.
    while (written < limit) {
        for (const Sample& s : vs) {
            if (!MP4WriteSample(f, v, vpool.data() + s.offset, s.size, s.duration, 0, s.sync)) return 1;
            written += s.size;
            vTime += s.duration;
            ++vCount;
            // Compares the two track times by cross-multiplying, which avoids rounding. With
            // scales 1000 and 48000 and video at 33, the right side is 1584000; audio at 1024
            // gives 1024000 and at 2048 gives 2048000, so two samples are written.
            while (aTime * vScale < vTime * uint64_t(aScale)) {
                // Audio wraps on its own count, independent of where the video clip restarts, so
                // neither track has to be as long as the other.
                const Sample& x = as[aCount % as.size()];
                if (!MP4WriteSample(f, a, apool.data() + x.offset, x.size, 1024, 0, true)) return 1;
                written += x.size;
                aTime += 1024;
                ++aCount;
            }
        }
    }
    MP4Close(f);
    // Taken after MP4Close, so the reported time includes finishing the file.
    auto t1 = Clock::now();
    std::printf("wrote %s: %.2f GiB of samples, %llu video + %llu audio samples, %.1f s of media, in %.1f s\n", out,
                written / double(1ull << 30), (unsigned long long)vCount, (unsigned long long)aCount,
                double(vTime) / vScale, Seconds(t0, t1));
    std::printf("video_packets=%llu audio_packets=%llu\n", (unsigned long long)vCount, (unsigned long long)aCount);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    MP4LogSetLevel(1);
    // Each command checks its own argument count. One with too few falls through to the usage text
    // and exit code 2, while a command that fails returns 1.
    if (argc >= 3 && !std::strcmp(argv[1], "write"))
        return Write(argv[2], argc > 3 ? size_t(std::atoi(argv[3])) : 1024);
    if (argc >= 4 && !std::strcmp(argv[1], "remux")) return Remux(argv[2], argv[3]);
    // Passes on the minutes alone: "read dir 10 60" arrives as a count of 2 with the values 10 and
    // 60.
    if (argc >= 4 && !std::strcmp(argv[1], "read")) return Read(argv[2], argc - 3, argv + 3);
    if (argc >= 5 && !std::strcmp(argv[1], "large")) return Large(argv[2], argv[3], std::atof(argv[4]));
    std::fprintf(stderr,
                 "usage: mp4file_bench write <dir> [MiB] | remux <src.mp4> <dir> | read <dir> <minutes>... | "
                 "large <src.mp4> <out.mp4> <GiB>\n");
    return 2;
}
