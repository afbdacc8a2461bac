#ifndef TRANSCODER_INPUT_DECODER_H
#define TRANSCODER_INPUT_DECODER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "h264_decoder.h"
#include "scaled_pictures.h"

// Decodes one H.264 input on a thread of its own, so that the inputs of a composition decode side
// by side while the caller reads, pushes and encodes. Access units are gathered on the caller's
// thread and decoded in the order they ended. The input's latest picture belongs to the thread
// until wait() returns; the caller reads it only after waiting.
//
// The caller may also hand over the access unit it will push next (decodeAhead): it is decoded at
// once into a picture of its own, which becomes the latest picture only when the same access unit
// is then pushed. Any other access unit drops it; the decoder has then seen one unit the stream
// did not carry, which an IDR picture (the only way a caller re-enters a stream) makes harmless.
//
// Each shown picture is also scaled on the thread to its place in the canvas for the roles the
// caller says the input has (setRoles), so that the inputs' scaling runs beside the encoder.
class InputDecoder {
public:
    // What the decoded access units gave since the last wait().
    struct Totals {
        uint32_t pictures = 0;  // pictures out of the decoder, shown or not
        uint32_t lost = 0;      // access units that gave no picture: corrupt, or too large
    };

    InputDecoder() = default;
    ~InputDecoder();  // decodes what is queued, then stops the thread
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;

    // Opens the decoder. Shown pictures go to latest, each adding one to generation. Without a
    // thread (none could be started) every access unit is decoded inside the call that ends it.
    bool open(AVFrame* latest, uint64_t* generation, const CanvasGeometry& canvas);

    // The roles the input's next pictures are scaled for.
    void setRoles(CanvasRoles roles);
    // After wait(): the latest picture, of that generation, scaled to rect's size for the role;
    // null when it was not scaled so.
    const AVFrame* scaled(CanvasRole role, const PictureRect& rect, uint64_t generation) const {
        return scaled_.find(role, rect, generation);
    }

    // Adds one push's NAL units to the access unit being gathered.
    void append(const uint8_t* data, size_t length);
    // The gathered access unit is complete: decode it, or take the picture decoded ahead of it.
    // False when it was dropped for its size (it counts as lost).
    bool endOfSample(bool show);
    // The whole access unit that is expected to be pushed next. False when it was not taken.
    bool decodeAhead(const uint8_t* data, size_t length);
    // Returns once every pushed access unit is decoded (one decoded ahead may still be running).
    Totals wait();

private:
    enum class JobKind { Decode, DecodeAhead, TakeAhead, DropAhead };
    struct Job {
        JobKind kind = JobKind::Decode;
        std::vector<uint8_t> unit;
        bool show = false;
        bool lost = false;  // dropped while gathered: nothing to decode
    };

    static constexpr size_t kSpareBuffers = 4;

    std::vector<uint8_t> spareBuffer();
    void queue(Job&& job);
    void run();
    Totals process(Job& job, CanvasRoles roles);

    H264Decoder decoder_;
    AVFrame* latest_ = nullptr;
    uint64_t* generation_ = nullptr;
    std::vector<uint8_t> gathering_;
    bool overflow_ = false;
    std::vector<uint8_t> aheadUnit_;  // the caller's copy, to recognise the unit when pushed
    bool aheadPending_ = false;

    // The thread's: the picture decoded ahead and what its decoding gave; the pictures scaled from
    // the latest and from the one decoded ahead, and the scalers (by role) that make them.
    AvFramePtr aheadPicture_;
    H264Decoder::Result aheadResult_;
    CanvasGeometry canvas_;
    ScaledPictures scaled_;
    ScaledPictures aheadScaled_;
    PictureScaler scalers_[2];
    CanvasRoles callerRoles_;  // the caller's copy of roles_, to lock only on a change

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::vector<std::vector<uint8_t>> spare_;  // buffers of decoded units, reused for gathering
    size_t pendingVisible_ = 0;                // queued or running jobs that change the latest picture or the totals
    bool stopping_ = false;
    CanvasRoles roles_;
    Totals totals_;
    std::thread thread_;
};

#endif
