// Latency of a put call while the worker thread is busy, next to one malloc + memcpy + free
// of the same size measured in the same run.
//   put_latency_bench [calls=200000] [bytes=1024] [runs=1]
// Two scenarios: the worker busy encoding 1280x720 raw pictures at 30 fps pushed by another
// host thread (a meeting's heaviest load), and a second host thread posting samples as fast
// as it can (the queue always full; a stress case, not a meeting).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../compare_row.h"
#include "mediaconverter/mediaconverter.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
    double p50, p99, p999, max;
};

Stats Summarise(std::vector<double> ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]; };
    return {at(0.5), at(0.99), at(0.999), ns.back()};
}

void Print(const char* name, const Stats& s) {
    std::printf("  %-26s p50 %7.0f ns  p99 %7.0f ns  p99.9 %7.0f ns  max %9.0f ns\n", name, s.p50, s.p99, s.p999,
                s.max);
}

// Spins for about `ns` nanoseconds: a media thread does other work between puts.
void Pause(double ns) {
    const auto until = Clock::now() + std::chrono::nanoseconds(static_cast<long>(ns));
    while (Clock::now() < until) {
    }
}

struct RunFigures {
    Stats put, copy;
    std::ptrdiff_t putsOver30us = 0, copiesOver30us = 0;  // calls the machine held up that long
};

RunFigures Run(const char* title, bool encodingLoad, size_t calls, size_t bytes) {
    std::vector<uint8_t> payload(bytes, 0x5A);
    payload[0] = 0x41;  // a non-IDR slice
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    VideoSampleInfo info{};
    info.width = 1280;
    info.height = 720;

    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return {};
    const auto opened = Clock::now();
    const std::string path = std::string("/tmp/put_latency_bench_") + (encodingLoad ? "a" : "b") + ".mp4";
    record->Open(path.c_str(), 0);
    record->PutVideoSample(1, &info, sps, sizeof sps, 4);
    record->PutVideoSample(1, &info, pps, sizeof pps, 4);

    std::atomic<bool> stop{false};
    std::thread load([&] {
        if (encodingLoad) {
            std::vector<uint8_t> picture(1280 * 720 * 3 / 2);
            const RawVideoInfo raw{RAW_FORMAT_I420, 1280, 720, 30.0f, 0};
            const auto start = Clock::now();
            for (uint32_t frame = 0; !stop.load(); ++frame) {
                for (size_t i = 0; i < picture.size(); i += 64) picture[i] = static_cast<uint8_t>(frame + i);
                record->PutRawVideoSample(frame * 33 + 1, &raw, picture.data(), static_cast<uint32_t>(picture.size()),
                                          5);
                std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (frame + 1)));
            }
        } else {
            uint32_t t = 1;
            VideoSampleInfo other = info;
            other.endOfSample = 1;
            while (!stop.load(std::memory_order_relaxed))
                record->PutDataSample(t++, reinterpret_cast<const DataSampleSize*>(&other.width), payload.data(),
                                      static_cast<uint32_t>(bytes), 0);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the load is under way

    std::vector<double> put_ns(calls), malloc_ns(calls);
    std::vector<Clock::time_point> put_at(calls);
    // After the figures' own pages are touched: the faults counted are the calls'.
    rusage usageBefore{};
    getrusage(RUSAGE_THREAD, &usageBefore);
    size_t refused = 0;
    info.endOfSample = 1;
    for (size_t i = 0; i < calls; ++i) {
        auto a = Clock::now();
        const int32_t result = record->PutVideoSample(static_cast<uint32_t>(i + 2), &info, payload.data(),
                                                      static_cast<uint32_t>(bytes), 4);
        auto b = Clock::now();
        void* copy = std::malloc(bytes);
        std::memcpy(copy, payload.data(), bytes);
        asm volatile("" : : "r"(copy) : "memory");  // keep the copy
        std::free(copy);
        auto c = Clock::now();
        refused += result != RC_OK;
        put_at[i] = a;
        put_ns[i] = std::chrono::duration<double, std::nano>(b - a).count();
        malloc_ns[i] = std::chrono::duration<double, std::nano>(c - b).count();
        if (encodingLoad) Pause(5000);
    }
    rusage usageAfter{};
    getrusage(RUSAGE_THREAD, &usageAfter);
    stop = true;
    load.join();
    const auto closeStart = Clock::now();
    record->Close();
    const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closeStart).count();
    record->ReleaseReference();
    std::remove(path.c_str());

    const auto over = [](const std::vector<double>& ns, double limit) {
        return std::count_if(ns.begin(), ns.end(), [limit](double v) { return v > limit; });
    };
    const RunFigures figures{Summarise(put_ns), Summarise(malloc_ns), over(put_ns, 3e4), over(malloc_ns, 3e4)};
    std::printf("%s\n", title);
    Print("PutVideoSample", figures.put);
    Print("malloc+memcpy+free", figures.copy);
    const auto worstPut = std::max_element(put_ns.begin(), put_ns.end()) - put_ns.begin();
    // When it came, to set beside a trace of the process (perf record -k CLOCK_MONOTONIC).
    const double worstAtMs = std::chrono::duration<double, std::milli>(put_at[size_t(worstPut)] - opened).count();
    const double worstAtS = std::chrono::duration<double>(put_at[size_t(worstPut)].time_since_epoch()).count();
    std::printf("  worst put: call %td of %zu, %.1f ms after Open (monotonic clock %.6f s)\n", worstPut, calls,
                worstAtMs, worstAtS);
    std::printf("  the putting thread: %ld page faults, %ld context switches (%ld involuntary)\n",
                usageAfter.ru_minflt - usageBefore.ru_minflt + usageAfter.ru_majflt - usageBefore.ru_majflt,
                usageAfter.ru_nvcsw - usageBefore.ru_nvcsw + usageAfter.ru_nivcsw - usageBefore.ru_nivcsw,
                usageAfter.ru_nivcsw - usageBefore.ru_nivcsw);
    // How often each side was held up, beside how long the worst hold-up was: a side that lasts
    // longer is caught by more of the machine's interruptions.
    std::printf("  calls over 10 / 30 / 100 us: put %td / %td / %td, copy %td / %td / %td\n", over(put_ns, 1e4),
                figures.putsOver30us, over(put_ns, 1e5), over(malloc_ns, 1e4), figures.copiesOver30us,
                over(malloc_ns, 1e5));
    // The time each side spends in its calls when nothing holds them up: how much of the run
    // an interruption can land in, to set beside the counts above.
    const auto ownMean = [](const std::vector<double>& ns) {
        double sum = 0;
        size_t n = 0;
        for (double v : ns)
            if (v < 1e4) sum += v, ++n;
        return n ? sum / static_cast<double>(n) : 0.0;
    };
    std::printf("  mean of the calls under 10 us: put %.0f ns, copy %.0f ns\n", ownMean(put_ns), ownMean(malloc_ns));
    std::printf("  Close (drains the queue): %.1f ms, puts not queued: %zu\n", closeMs, refused);
    return figures;
}

// The comparison rows: the worst run's p99 against the goal, and each run's worst put against
// that run's worst copy (the machine's own interruptions set both), the worst and the median run.
void PrintCompareRows(const std::vector<RunFigures>& busy, size_t bytes) {
    if (busy.empty()) return;
    std::vector<double> p99s, ratios;
    const RunFigures* worst = &busy.front();
    for (const RunFigures& f : busy) {
        p99s.push_back(f.put.p99);
        ratios.push_back(f.copy.max > 0 ? f.put.max / f.copy.max : 0);
        if (ratios.back() >= (worst->copy.max > 0 ? worst->put.max / worst->copy.max : 0)) worst = &f;
    }
    std::vector<double> sortedRatios = ratios;
    std::sort(sortedRatios.begin(), sortedRatios.end());
    const double worstP99 = *std::max_element(p99s.begin(), p99s.end());
    const double worstRatio = sortedRatios.back();
    const double medianRatio = sortedRatios[(sortedRatios.size() - 1) / 2];
    char job[128], ours[128], theirs[128], ratio[64];
    std::snprintf(job, sizeof job, "put call %zu B, worker busy: p99, worst of %zu runs", bytes, busy.size());
    std::snprintf(ours, sizeof ours, "%.2f us", worstP99 / 1000);
    PrintCompareRow(job, ours, "-", "-", "<= 1 us", worstP99 <= 1000);
    std::snprintf(job, sizeof job, "put call %zu B, worker busy: max against malloc+memcpy+free max, per run", bytes);
    std::snprintf(ours, sizeof ours, "worst run: %.0f us", worst->put.max / 1000);
    std::snprintf(theirs, sizeof theirs, "copy: %.0f us (same run)", worst->copy.max / 1000);
    std::snprintf(ratio, sizeof ratio, "%.2fx (median run %.2fx)", worstRatio, medianRatio);
    PrintCompareRow(job, ours, theirs, ratio, "<= 1.5x in every run", worstRatio <= 1.5);
    // The same maxima over all runs together. In one run the copy, a few times shorter than the
    // put, is caught by only a few of the machine's longest interruptions (the timer tick of a
    // virtual machine lasts 10-80 us), so its maximum swings from run to run; over all runs both
    // sides have met the worst of them.
    double putMax = 0, copyMax = 0;
    std::ptrdiff_t putsHeld = 0, copiesHeld = 0;
    for (const RunFigures& f : busy) {
        putMax = std::max(putMax, f.put.max);
        copyMax = std::max(copyMax, f.copy.max);
        putsHeld += f.putsOver30us;
        copiesHeld += f.copiesOver30us;
    }
    std::snprintf(job, sizeof job, "put call %zu B, worker busy: max of all %zu runs against the copy's", bytes,
                  busy.size());
    std::snprintf(ours, sizeof ours, "%.0f us (%td calls over 30 us)", putMax / 1000, putsHeld);
    std::snprintf(theirs, sizeof theirs, "copy: %.0f us (%td calls over 30 us)", copyMax / 1000, copiesHeld);
    std::snprintf(ratio, sizeof ratio, "%.2fx", copyMax > 0 ? putMax / copyMax : 0);
    PrintCompareRow(job, ours, theirs, ratio, "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    set_external_trace_mask(-1);
    std::printf("%zu put calls of %zu bytes each, %d run(s)\n", calls, bytes, runs);
    // Per run of the busy-worker case: the put's worst case against the copy's in the same run.
    std::vector<RunFigures> busy;
    for (int run = 0; run < runs; ++run) {
        busy.push_back(Run("worker busy encoding 1280x720 at 30 fps, a put every 5 us:", true, calls, bytes));
        Run("a second host thread posting as fast as it can:", false, calls, bytes);
    }
    if (runs > 1) {
        std::printf("busy worker, per run: put p99 / put max / copy max / ratio of the maxima\n");
        double worstRatio = 0, worstP99 = 0;
        for (const RunFigures& f : busy) {
            const double ratio = f.copy.max > 0 ? f.put.max / f.copy.max : 0;
            std::printf("  %7.0f ns  %9.0f ns  %9.0f ns  %5.2fx\n", f.put.p99, f.put.max, f.copy.max, ratio);
            worstRatio = std::max(worstRatio, ratio);
            worstP99 = std::max(worstP99, f.put.p99);
        }
        std::printf("worst: put p99 %.0f ns, put max / copy max %.2fx\n", worstP99, worstRatio);
    }
    PrintCompareRows(busy, bytes);
    return 0;
}
