#ifndef MEDIACONVERTER_LAST_RESULT_H
#define MEDIACONVERTER_LAST_RESULT_H

#include <atomic>
#include <cstdint>

#include "mediaconverter/result_codes.h"

namespace vyr {

// The write state of one object's recording. A failed write of its file makes every later
// record put of that object return RC_WRITE_FAILED until Close; other objects never see it.
// Set on whichever thread runs the object's container calls, read by the host's threads.
class CLastResult {
public:
    // errorNumber: the errno of the failure when the container gave one, else 0. The first
    // failure's number is kept.
    void SetWriteFailed(int errorNumber = 0) {
        writeFailed_.store(true, std::memory_order_relaxed);
        int none = 0;
        if (errorNumber != 0) errorNumber_.compare_exchange_strong(none, errorNumber, std::memory_order_relaxed);
    }
    bool WriteFailed() const { return writeFailed_.load(std::memory_order_relaxed); }
    int ErrorNumber() const { return errorNumber_.load(std::memory_order_relaxed); }
    void Clear() {
        writeFailed_.store(false, std::memory_order_relaxed);
        errorNumber_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<bool> writeFailed_{false};
    std::atomic<int> errorNumber_{0};
};

// The container library reports failed writes through one process-wide log callback that does
// not say which file failed. Each thread making container calls for an object names that
// object's result here: the worker thread for its whole life, Close's caller while it
// finishes the file. A failure reported on a thread that names none is only traced.
class CWriteResultScope {
public:
    explicit CWriteResultScope(CLastResult* result) : previous_(current_) { current_ = result; }
    ~CWriteResultScope() { current_ = previous_; }
    CWriteResultScope(const CWriteResultScope&) = delete;
    CWriteResultScope& operator=(const CWriteResultScope&) = delete;

    // Names result for the rest of the calling thread's life (a worker thread serves one object).
    static void Adopt(CLastResult* result) { current_ = result; }
    static CLastResult* Current() { return current_; }

private:
    CLastResult* previous_;
    static inline thread_local CLastResult* current_ = nullptr;
};

}  // namespace vyr

#endif
