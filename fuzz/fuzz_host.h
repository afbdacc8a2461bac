#ifndef MC_FUZZ_FUZZ_HOST_H
#define MC_FUZZ_FUZZ_HOST_H

// What every component fuzzer does as a host: a quiet library, a scratch directory of its own
// process in memory-backed storage, and a converter sink that can be waited on.

#include <unistd.h>

#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "mediaconverter/mediaconverter.h"

namespace mcfuzz {

// Trace lines are the expected reaction to garbage; building them is still exercised.
inline void QuietSink(void*, int, const char*, const char*, int) {}

inline void QuietLibrary() {
    static const bool done = [] {
        set_external_trace_mask(3);
        set_util_adapter_trace_sink(QuietSink, nullptr);
        return true;
    }();
    (void)done;
}

// One directory per fuzzing process (libFuzzer may run several with -jobs).
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string path = std::string(base) + "/mcfuzz-" + std::to_string(getpid());
        mkdir(path.c_str(), 0700);
        return path;
    }();
    return dir;
}

inline std::string ScratchPath(const char* name) { return ScratchDir() + "/" + name; }

inline uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Records how a conversion ended.
class WaitableSink : public IConvertSink {
public:
    void OnProgress(float percent) override {
        std::lock_guard lock(mutex_);
        if (percent >= 100.0f) done_ = true;
        cv_.notify_all();
    }
    void OnError(int32_t) override {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    // False when the conversion has not ended within the time given.
    template <class Poll>
    bool Wait(std::chrono::milliseconds limit, Poll&& poll) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(20));
            lock.unlock();
            poll();
            lock.lock();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

}  // namespace mcfuzz

#endif
