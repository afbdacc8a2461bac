/*
 * Converts into a temporary file and moves the result into place only when nothing went wrong.
 * RunConversion hands the library a WaitingSink, whose callbacks record the end of the conversion
 * under a mutex, while the calling thread waits on it in steps of 100 ms so that it can also
 * notice Interrupted(). After the converter is released, the outcome is sorted into failed start,
 * interruption, reported error, unreadable output, failed rename or success.
 */
#include "conversion_job.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "mediaconverter/mediaconverter.h"
#include "mp4file/mp4file.h"
#include "tool_common.h"

namespace mctool {
namespace {

class WaitingSink : public IConvertSink {
public:
    explicit WaitingSink(const std::function<void(float)>& onProgress) : onProgress_(onProgress) {}
    void OnProgress(float percent) override {
        if (onProgress_) onProgress_(percent);
        if (percent >= 100.0f) Finish(false, 0);
    }
    void OnError(int32_t result) override { Finish(true, result); }

    // True once the conversion ended; waits at most `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return done_; });
    }
    // Read without the mutex, so call failed() and error() only after WaitFor returned true, as
    // RunConversion does.
    bool failed() const { return failed_; }
    int32_t error() const { return error_; }

private:
    void Finish(bool failed, int32_t error) {
        std::lock_guard lock(mutex_);
        // The first result stands: a report of 100 percent that follows an error cannot turn it
        // into a success.
        if (done_) return;
        done_ = true;
        failed_ = failed;
        error_ = error;
        wake_.notify_all();
    }

    // A reference, not a copy: the caller's function has to outlive the sink.
    const std::function<void(float)>& onProgress_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool failed_ = false;
    int32_t error_ = 0;
};

// A finished conversion whose output cannot be read back failed all the same: a write that the
// file system refused (a full disk) does not always reach the sink as an error.
bool ReadableMovie(const std::string& path) {
    MP4FileHandle file = MP4Read(path.c_str());
    if (!file) return false;
    const bool tracks = MP4GetNumberOfTracks(file) > 0;
    MP4Close(file, 0);
    return tracks;
}

// The process id keeps two processes apart and the counter keeps conversions within one process
// apart, also on several threads. For process 4711, "a.mp4" first becomes "a.mp4.partial-4711-0".
// The name stays in the destination's directory, so the rename does not have to cross file
// systems.
std::string TemporaryNameFor(const std::string& destination) {
    static std::atomic<unsigned> counter{0};
    return destination + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

ConversionOutcome RunConversion(const std::string& source, const std::string& destination, int minResolution,
                                int maxResolution, const std::function<void(float)>& onProgress) {
    ConversionOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const std::string partial = TemporaryNameFor(destination);
    WaitingSink sink(onProgress);
    IVyrMediaConverter* converter = nullptr;
    if (CreateMediaConverter(&converter, &sink) != RC_OK || !converter) {
        outcome.message = "the library could not create a converter";
        return outcome;
    }
    const int32_t started = converter->ProcessConvert(source.c_str(), partial.c_str(), minResolution, maxResolution);
    // A conversion that did not start counts as ended, or the loop below would wait for a
    // callback.
    bool ended = started != RC_OK;
    while (!ended && !Interrupted()) ended = sink.WaitFor(std::chrono::milliseconds(100));
    if (!ended) ended = sink.WaitFor(std::chrono::milliseconds(0));  // it may have finished meanwhile
    // Releasing the last reference stops a conversion that is still running and waits for it.
    converter->ReleaseReference();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // This test comes first because a failed start also sets ended and need not have reached the
    // sink.
    if (started != RC_OK) {
        outcome.error = started;
        outcome.message = DescribeResult(started);
    } else if (!ended) {
        outcome.interrupted = true;
        outcome.message = "interrupted; the partial output was removed";
    } else if (sink.failed()) {
        outcome.error = sink.error();
        outcome.message = DescribeResult(sink.error());
    } else if (!ReadableMovie(partial)) {
        outcome.message = "the output could not be written completely (is the disk full?)";
    } else if (std::rename(partial.c_str(), destination.c_str()) != 0) {
        outcome.message = "cannot move the output into place at " + destination;
    } else {
        outcome.ok = true;
    }
    if (!outcome.ok) std::remove(partial.c_str());
    return outcome;
}

}  // namespace mctool
