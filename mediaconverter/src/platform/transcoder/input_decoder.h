#ifndef TRANSCODER_INPUT_DECODER_H
#define TRANSCODER_INPUT_DECODER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
// The caller may also hand over the access units it will push next (decodeAhead): each is decoded
// at once into a picture of its own, which becomes the latest picture only when the same access
// unit is then pushed. Either side takes it in, whichever comes first: the caller's push when the
// picture is ready, else the thread as soon as it is, so that neither waits for the other to be
// scheduled. Two units may wait once the input's pictures are seen to fit the canvas, one before
// that and for larger pictures: with two, the caller seldom waits for a picture, so the thread can
// decode whenever the encoder leaves a core free, at the cost of one more picture held. Any other
// access unit drops them; the decoder has then seen units the stream did not carry, which an IDR
// picture (the only way a caller re-enters a stream) makes harmless.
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
    // The whole access unit that is expected to be pushed after those handed over before. False
    // when it was not taken: empty, too large, or as many as may wait are waiting.
    bool decodeAhead(const uint8_t* data, size_t length);
    // Returns once every pushed access unit is decoded (one decoded ahead may still be running).
    Totals wait();

private:
    // A unit handed over ahead of its push, and what decoding it gave.
    struct Ahead {
        AvFramePtr picture;
        H264Decoder::Result result;
        ScaledPictures scaled;
        // Under mutex_. Until decoded, the rest is the thread's; once pushed, the unit is taken in
        // as soon as it is decoded too.
        bool decoded = false;
        bool pushed = false;
        bool show = false;
    };
    enum class JobKind { Decode, DecodeAhead };
    struct Job {
        JobKind kind = JobKind::Decode;
        std::vector<uint8_t> unit;
        bool show = false;
        bool lost = false;       // dropped while gathered: nothing to decode
        Ahead* ahead = nullptr;  // DecodeAhead: where its picture goes
    };

    static constexpr size_t kSpareBuffers = 4;
    static constexpr size_t kMaxAhead = 2;

    std::vector<uint8_t> spareBuffer();
    void queue(Job&& job);
    void run();
    Totals process(Job& job, CanvasRoles roles);
    // Under mutex_, by whichever thread comes first (the caller pushing, the thread decoding):
    // takes in the units at the front of ahead_ that are both pushed and decoded, in order, each
    // as the latest picture. The picture it replaces goes back to the decoder before the next
    // is decoded. Nothing else touches the latest picture meanwhile: the jobs queued before an
    // ahead unit are done once it is decoded, none is queued while a pushed one waits, and the
    // caller reads it only after wait().
    bool takeInDecoded();  // whether it took any in
    bool pushedWaiting() const { return !ahead_.empty() && ahead_.front()->pushed; }
    void recycle(std::unique_ptr<Ahead> ahead);
    Ahead* newAhead();  // an entry at the end of ahead_, or null
    // Before a push that was not decoded ahead: takes in what was, and drops the unit handed over
    // once the thread has finished with it.
    void settleAhead();

    H264Decoder decoder_;
    AVFrame* latest_ = nullptr;
    uint64_t* generation_ = nullptr;
    std::vector<uint8_t> gathering_;
    bool overflow_ = false;
    // The caller's copies of the units handed over and not yet pushed, oldest first, to recognise
    // them when pushed; a ring that keeps its buffers.
    std::vector<uint8_t> handedOver_[kMaxAhead];
    size_t handedFirst_ = 0;
    size_t handedCount_ = 0;
    // How many may wait, from the size of the latest picture the caller has waited for.
    size_t aheadLimit_ = 1;

    // The thread's: the pictures scaled from the latest, and the scalers (by role) that make them.
    CanvasGeometry canvas_;
    ScaledPictures scaled_;
    PictureScaler scalers_[2];
    CanvasRoles callerRoles_;  // the caller's copy of roles_, to lock only on a change

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::vector<std::vector<uint8_t>> spare_;  // buffers of decoded units, reused for gathering
    // Every unit handed over ahead and neither taken in nor dropped, in the order handed over (a
    // pushed one waiting for its picture, and the next); those done with are kept for reuse.
    std::deque<std::unique_ptr<Ahead>> ahead_;
    std::unique_ptr<Ahead> spareAhead_[kMaxAhead];
    size_t pendingVisible_ = 0;  // queued or running jobs that change the latest picture or the totals
    size_t pendingJobs_ = 0;     // queued or running jobs of any kind
    bool stopping_ = false;
    CanvasRoles roles_;
    Totals totals_;
    std::thread thread_;
};

#endif
