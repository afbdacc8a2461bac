// Latency of a put call while the worker thread is busy, next to one malloc + memcpy + free
// of the same size measured in the same run.
//   put_latency_bench [calls=200000] [bytes=1024]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "mediaconverter/mediaconverter.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
    double p50, p99, p999, max;
};

Stats Summarise(std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]; };
    return {at(0.5), at(0.99), at(0.999), ns.back()};
}

void Print(const char* name, const Stats& s) {
    std::printf("%-28s p50 %8.0f ns  p99 %8.0f ns  p99.9 %8.0f ns  max %10.0f ns\n", name, s.p50, s.p99, s.p999, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    set_external_trace_mask(-1);

    std::vector<uint8_t> payload(bytes, 0x41);
    payload[0] = 0x41;  // a non-IDR slice header
    VideoSampleInfo info{};
    info.endOfSample = 1;
    info.width = 1280;
    info.height = 720;

    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return 1;
    record->Open("/tmp/put_latency_bench.mp4", 0);

    // A second host thread keeps the worker's queue full for the whole measurement.
    std::atomic<bool> stop{false};
    std::thread load([&] {
        uint32_t t = 1;
        while (!stop.load(std::memory_order_relaxed)) record->PutVideoSample(t++, &info, payload.data(), bytes, 5);
    });

    std::vector<double> put_ns(calls), malloc_ns(calls);
    for (size_t i = 0; i < calls; ++i) {
        auto a = Clock::now();
        record->PutVideoSample(static_cast<uint32_t>(i + 1), &info, payload.data(), static_cast<uint32_t>(bytes), 4);
        auto b = Clock::now();
        void* copy = std::malloc(bytes);
        std::memcpy(copy, payload.data(), bytes);
        // Keep the copy from being optimised away.
        asm volatile("" : : "r"(copy) : "memory");
        std::free(copy);
        auto c = Clock::now();
        put_ns[i] = std::chrono::duration<double, std::nano>(b - a).count();
        malloc_ns[i] = std::chrono::duration<double, std::nano>(c - b).count();
    }
    stop = true;
    load.join();
    auto closeStart = Clock::now();
    record->Close();
    double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closeStart).count();
    record->ReleaseReference();

    std::printf("%zu calls of %zu bytes, worker kept busy by a second host thread\n", calls, bytes);
    Print("PutVideoSample", Summarise(put_ns));
    Print("malloc+memcpy+free", Summarise(malloc_ns));
    std::printf("Close (drains the queue): %.1f ms\n", closeMs);
    return 0;
}
