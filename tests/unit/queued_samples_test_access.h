#ifndef TESTS_UNIT_QUEUED_SAMPLES_TEST_ACCESS_H
#define TESTS_UNIT_QUEUED_SAMPLES_TEST_ACCESS_H

// What the tests see of the samples waiting for a component's worker thread.
#include <future>
#include <thread>

#include "media_converter.h"

namespace vyr {

struct QueuedSamplesTestAccess {
    // Returns once no raw picture waits (the worker has taken them all).
    static void WaitForRawPictures(CMediaConverter* object) {
        while (object->m_queuedSamples.RawWaiting() != 0) std::this_thread::yield();
    }
    // Holds the worker thread until the returned promise is set, as a stalled disk would.
    static std::promise<void> StallWorker(CMediaConverter* object) {
        std::promise<void> release;
        object->Post([done = release.get_future().share()] {
            done.wait();
            return 0;
        });
        return release;
    }
    static size_t QueuedBytes(CMediaConverter* object) { return object->m_queuedSamples.QueuedBytes(); }
};

}  // namespace vyr

#endif
