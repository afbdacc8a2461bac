/*
 * Wraps one reference-counted converter for the length of a test: construction opens the
 * recording, the put helpers build the info structs and pass on the converter's result codes, and
 * destruction drops the reference.
 */
#ifndef MC_TESTS_UNIT_RECORDER_H
#define MC_TESTS_UNIT_RECORDER_H

// A component built directly, recording into one file from its construction, with the put
// calls the recording tests make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_converter.h"
#include "test_support.h"

namespace mctest {

// Being inline, this is one object shared by every source that includes the header.
inline const TraceApi kComponentTrace{&set_external_trace_mask, &set_util_adapter_trace_sink};

class Recorder {
public:
    // A failed Open is only recorded as a test failure; the object still exists and later calls
    // still reach the converter.
    explicit Recorder(const std::string& path) : mc_(new vyr::CMediaConverter(nullptr)) {
        mc_->AddReference();
        EXPECT_EQ(mc_->Open(path.c_str(), 0), RC_OK);
    }
    // Gives back the constructor's reference without calling Close itself.
    ~Recorder() { mc_->ReleaseReference(); }
    // A copy would release the same single reference a second time.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The caller marks a picture's last NAL unit through `end`.
    int32_t Nal(uint32_t ts, const Bytes& nal, uint32_t w, uint32_t h, bool end, int stream = STREAM_VIDEO_SEND) {
        const VideoSampleInfo info = VideoInfo(w, h, end);
        return mc_->PutVideoSample(ts, &info, nal.data(), static_cast<uint32_t>(nal.size()), stream);
    }
    int32_t Frame(uint32_t ts, const Bytes& frame, uint32_t w, uint32_t h, int stream = STREAM_VIDEO_SEND) {
        const VideoSampleInfo info = VideoInfo(w, h, false);  // the splitter sets the end flags
        return mc_->PutVideoFrame(ts, &info, frame.data(), static_cast<uint32_t>(frame.size()), stream);
    }
    int32_t Data(uint32_t ts, const Bytes& bytes, int index, uint32_t w = 1280, uint32_t h = 720) {
        const DataSampleSize size{w, h};
        return mc_->PutDataSample(ts, &size, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
    }
    std::string Close() { return mc_->Close(); }
    const void* self() const { return mc_; }
    vyr::CMediaConverter* operator->() { return mc_; }

private:
    vyr::CMediaConverter* mc_;
};

}  // namespace mctest

#endif
