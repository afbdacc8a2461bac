// A recording under overload and on a full disk, as a host would meet them.
//   overload_bench flood SECONDS FRAMES.h264 OUT_DIR
//       six threads put 1080p access units flat out and two threads put raw 1280x720 pictures
//       flat out for SECONDS: resident memory sampled every 250 ms (peak printed), put results,
//       put latency percentiles, and the Close trace's drop counts.
//   overload_bench fulldisk FRAMES.h264 FULL_DIR HEALTHY_DIR [COUNT=3000]
//       two objects record COUNT access units of the same stream at ten times real time, one
//       into FULL_DIR (a small file system), one into HEALTHY_DIR: put results of each, the
//       media time of the first failed put, both summaries, and each file as the judges read
//       it: its size against its file system's, the duration ffprobe gives and the count of
//       error lines of ffprobe and of an ffmpeg decode.
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mediaconverter/mediaconverter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Access units of an Annex-B stream: a new one begins at an SPS, an access unit delimiter, or
// a slice that starts a picture (first_mb_in_slice 0).
std::vector<Bytes> AccessUnits(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
    std::vector<Bytes> units;
    Bytes current;
    bool hasSlice = false;
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t begin = starts[n];
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : data.size();
        while (end > begin && data[end - 1] == 0) --end;
        if (end <= begin) continue;
        const int type = data[begin] & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool begins = type == 7 || type == 9 || (slice && end > begin + 1 && (data[begin + 1] & 0x80));
        if (begins && hasSlice) {
            units.push_back(std::move(current));
            current.clear();
            hasSlice = false;
        }
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
        hasSlice = hasSlice || slice;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Only the lines the report prints are kept: a flood traces a line per thousand refused puts,
// and keeping them all would put the benchmark's own growth into the memory figure.
std::mutex g_traceLock;
std::vector<std::string> g_trace;
uint64_t g_traceLines = 0;
bool Kept(const std::string_view line) {
    return line.find("dropped samples") != std::string_view::npos || line.find("write") != std::string_view::npos;
}
void Sink(void*, int, const char*, const char* text, int length) {
    const std::string_view line(text, static_cast<size_t>(length));
    std::lock_guard lock(g_traceLock);
    ++g_traceLines;
    if (Kept(line)) g_trace.emplace_back(line);
}
// The first two lines containing the text, and how many there were.
void PrintTrace(const char* containing) {
    std::lock_guard lock(g_traceLock);
    size_t count = 0;
    for (const std::string& line : g_trace) {
        if (line.find(containing) == std::string::npos) continue;
        if (++count <= 2) std::printf("  trace: %s\n", line.c_str());
    }
    if (count > 2) std::printf("  (%zu lines with \"%s\")\n", count, containing);
}

struct Results {
    std::atomic<uint64_t> ok{0}, notQueued{0}, writeFailed{0}, other{0};
    void Count(int32_t result) {
        (result == RC_OK                  ? ok
         : result == RC_SAMPLE_NOT_QUEUED ? notQueued
         : result == RC_WRITE_FAILED      ? writeFailed
                                          : other)
            .fetch_add(1, std::memory_order_relaxed);
    }
    void Print(const char* what) const {
        std::printf("  %-28s RC_OK %llu, RC_SAMPLE_NOT_QUEUED %llu, RC_WRITE_FAILED %llu, other %llu\n", what,
                    static_cast<unsigned long long>(ok.load()), static_cast<unsigned long long>(notQueued.load()),
                    static_cast<unsigned long long>(writeFailed.load()), static_cast<unsigned long long>(other.load()));
    }
};

// Put latencies in buckets of 1/64 of their power of two (1.6 % wide): a flood makes hundreds
// of millions of calls, too many to keep one by one, and a histogram of a few KiB keeps the
// memory figure the library's, not the benchmark's.
class LatencyHistogram {
public:
    static constexpr int kSubBuckets = 64;
    static constexpr size_t kBuckets = kSubBuckets + 58 * kSubBuckets;
    LatencyHistogram() : counts_(kBuckets, 0) {}
    void Add(double ns) {
        ++counts_[BucketOf(ns < 0 ? 0 : static_cast<uint64_t>(ns))];
        ++total_;
        max_ = std::max(max_, ns);
    }
    void Merge(const LatencyHistogram& other) {
        for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }
    // The lower bound of the bucket holding the q-th latency.
    double Percentile(double q) const {
        const auto wanted = static_cast<uint64_t>(q * static_cast<double>(total_));
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen > wanted) return static_cast<double>(LowerBound(i));
        }
        return max_;
    }
    double Max() const { return max_; }

private:
    static size_t BucketOf(uint64_t ns) {
        if (ns < kSubBuckets) return static_cast<size_t>(ns);
        const int shift = 63 - __builtin_clzll(ns) - 6;  // ns >> shift is in 64..127
        return std::min(kBuckets - 1, static_cast<size_t>(kSubBuckets * (shift + 1) + ((ns >> shift) - kSubBuckets)));
    }
    static uint64_t LowerBound(size_t bucket) {
        if (bucket < kSubBuckets) return bucket;
        const size_t shift = bucket / kSubBuckets - 1;
        return (kSubBuckets + bucket % kSubBuckets) << shift;
    }
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
    double max_ = 0;
};

int Flood(double seconds, const std::string& frames, const std::string& dir) {
    const std::vector<Bytes> units = AccessUnits(frames);
    if (units.empty()) return 1;
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return 1;
    const std::string path = dir + "/flood.mp4";
    record->Open(path.c_str(), 0);
    std::atomic<bool> stop{false};
    Results video, raw;
    std::mutex latencyLock;
    LatencyHistogram videoNs, rawNs;
    std::vector<std::thread> threads;
    const uint32_t base = 1000;
    for (int stream = 0; stream < 6; ++stream) {
        threads.emplace_back([&, stream] {
            VideoSampleInfo info{};
            info.width = 1920;
            info.height = 1080;
            LatencyHistogram ns;
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const Bytes& unit = units[i % units.size()];
                const auto a = Clock::now();
                const int32_t result = record->PutVideoFrame(base + i * 33, &info, unit.data(),
                                                             static_cast<uint32_t>(unit.size()), stream);
                ns.Add(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
                video.Count(result);
            }
            std::lock_guard lock(latencyLock);
            videoNs.Merge(ns);
        });
    }
    // The raw pictures go to a second object (streams 4 and 5), so that they share no track
    // with the H.264 of the first.
    IVyrMediaRecord* rawRecord = nullptr;
    if (CreateMediaRecord(&rawRecord) != RC_OK) return 1;
    const std::string rawPath = dir + "/flood_raw.mp4";
    rawRecord->Open(rawPath.c_str(), 0);
    for (int stream = 4; stream < 6; ++stream) {
        threads.emplace_back([&, stream] {
            const RawVideoInfo info{RAW_FORMAT_I420, 1280, 720, 30.0f, 0};
            Bytes picture(1280 * 720 * 3 / 2);
            LatencyHistogram ns;
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                for (size_t p = 0; p < picture.size(); p += 97) picture[p] = static_cast<uint8_t>(i + p);
                const auto a = Clock::now();
                const int32_t result = rawRecord->PutRawVideoSample(base + i * 33, &info, picture.data(),
                                                                    static_cast<uint32_t>(picture.size()), stream);
                ns.Add(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
                raw.Count(result);
            }
            std::lock_guard lock(latencyLock);
            rawNs.Merge(ns);
        });
    }
    long peak = 0;
    const auto start = Clock::now();
    std::printf("resident memory (MiB) every second:");
    for (int tick = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long kib = ResidentKiB();
        peak = std::max(peak, kib);
        if (tick % 4 == 3) std::printf(" %ld", kib / 1024);
        std::fflush(stdout);
    }
    std::printf("\n");
    // Where the resident memory is, as the general allocator sees it: bytes in use, bytes freed
    // but kept in its arenas, bytes in blocks of their own mapping.
    const struct mallinfo2 heap = mallinfo2();
    std::printf("malloc at the end: in use %.1f MiB, free in its arenas %.1f MiB, own mappings %.1f MiB\n",
                static_cast<double>(heap.uordblks) / 1048576, static_cast<double>(heap.fordblks) / 1048576,
                static_cast<double>(heap.hblkhd) / 1048576);
    stop = true;
    for (std::thread& t : threads) t.join();
    const auto closeStart = Clock::now();
    record->Close();
    rawRecord->Close();
    const double closeS = std::chrono::duration<double>(Clock::now() - closeStart).count();
    record->ReleaseReference();
    rawRecord->ReleaseReference();
    std::printf("peak resident memory %.1f MiB over %.0f s; Close took %.2f s\n", static_cast<double>(peak) / 1024,
                seconds, closeS);
    video.Print("PutVideoFrame 1080p x6:");
    raw.Print("PutRawVideoSample 720p x2:");
    std::printf("  put latency PutVideoFrame: p50 %.0f ns, p99 %.0f ns, p99.9 %.0f ns, max %.0f ns\n",
                videoNs.Percentile(0.5), videoNs.Percentile(0.99), videoNs.Percentile(0.999), videoNs.Max());
    std::printf("  put latency PutRawVideoSample: p50 %.0f ns, p99 %.0f ns, max %.0f ns\n", rawNs.Percentile(0.5),
                rawNs.Percentile(0.99), rawNs.Max());
    PrintTrace("dropped samples");
    std::printf("  trace lines: %llu\n", static_cast<unsigned long long>(g_traceLines));
    std::remove(path.c_str());
    std::remove(rawPath.c_str());
    return 0;
}

// Standard output of a command, and the count of lines it wrote to standard error.
std::string Command(const std::string& command, int* errorLines) {
    const std::string errors = "/tmp/overload_bench_stderr." + std::to_string(getpid());
    std::string out;
    if (FILE* p = popen((command + " 2>" + errors).c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
    }
    *errorLines = 0;
    std::ifstream err(errors);
    for (std::string line; std::getline(err, line);) ++*errorLines;
    std::remove(errors.c_str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void PrintJudges(const std::string& path) {
    struct stat st {};
    struct statvfs fs {};
    const std::string dir = path.substr(0, path.rfind('/'));
    if (stat(path.c_str(), &st) == 0 && statvfs(dir.c_str(), &fs) == 0)
        std::printf("  file %lld bytes, file system %llu bytes\n", static_cast<long long>(st.st_size),
                    static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize);
    int probeErrors = 0, decodeErrors = 0;
    const std::string duration =
        Command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &probeErrors);
    Command("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -f null -", &decodeErrors);
    std::printf("  ffprobe: duration %s s, %d error lines; ffmpeg decode: %d error lines\n", duration.c_str(),
                probeErrors, decodeErrors);
}

int FullDisk(const std::string& frames, const std::string& fullDir, const std::string& healthyDir, uint32_t count) {
    const std::vector<Bytes> units = AccessUnits(frames);
    if (units.empty()) return 1;
    IVyrMediaRecord* records[2] = {};
    const std::string paths[2] = {fullDir + "/full.mp4", healthyDir + "/healthy.mp4"};
    Results results[2];
    std::atomic<int64_t> firstFailure[2] = {-1, -1};
    for (int r = 0; r < 2; ++r) {
        if (CreateMediaRecord(&records[r]) != RC_OK) return 1;
        records[r]->Open(paths[r].c_str(), 0);
    }
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            VideoSampleInfo info{};
            info.width = 1280;
            info.height = 720;
            const auto start = Clock::now();
            for (uint32_t i = 0; i < count; ++i) {
                const Bytes& unit = units[i % units.size()];
                const int32_t result = records[r]->PutVideoFrame(1000 + i * 33, &info, unit.data(),
                                                                 static_cast<uint32_t>(unit.size()), STREAM_VIDEO_SEND);
                results[r].Count(result);
                int64_t none = -1;
                if (result == RC_WRITE_FAILED) firstFailure[r].compare_exchange_strong(none, int64_t{i} * 33);
                std::this_thread::sleep_until(start + std::chrono::microseconds(3300 * (i + 1)));  // 10x real time
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int r = 0; r < 2; ++r) {
        std::printf("%s\n", paths[r].c_str());
        results[r].Print("PutVideoFrame:");
        if (firstFailure[r] >= 0)
            std::printf("  first RC_WRITE_FAILED at media time %.3f s\n", static_cast<double>(firstFailure[r]) / 1000);
        std::printf("  summary: %s\n", records[r]->Close());
        records[r]->ReleaseReference();
        PrintJudges(paths[r]);
    }
    PrintTrace("CMediaConverter::Close, a write");
    PrintTrace(": write failed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    set_external_trace_mask(1);
    set_util_adapter_trace_sink(&Sink, nullptr);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && argc == 5) return Flood(std::atof(argv[2]), argv[3], argv[4]);
    if (mode == "fulldisk" && (argc == 5 || argc == 6))
        return FullDisk(argv[2], argv[3], argv[4], argc == 6 ? static_cast<uint32_t>(std::atoi(argv[5])) : 3000);
    std::fprintf(stderr,
                 "usage: overload_bench flood SECONDS FRAMES.h264 OUT_DIR\n"
                 "       overload_bench fulldisk FRAMES.h264 FULL_DIR HEALTHY_DIR [COUNT]\n");
    return 2;
}
