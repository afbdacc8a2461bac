#include "input_decoder.h"

#include <pthread.h>

#include <new>
#include <system_error>

InputDecoder::~InputDecoder() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

bool InputDecoder::open(AVFrame* latest, uint64_t* generation, const CanvasGeometry& canvas) {
    aheadPicture_.reset(av_frame_alloc());
    if (!aheadPicture_ || !decoder_.open()) return false;
    latest_ = latest;
    generation_ = generation;
    canvas_ = canvas;
    try {
        thread_ = std::thread(&InputDecoder::run, this);
    } catch (const std::system_error&) {
        // No thread: decode on the caller's.
    }
    return true;
}

void InputDecoder::setRoles(CanvasRoles roles) {
    if (roles == callerRoles_) return;
    callerRoles_ = roles;
    std::lock_guard<std::mutex> lock(mutex_);
    roles_ = roles;
}

void InputDecoder::append(const uint8_t* data, size_t length) {
    if (overflow_) return;
    bool fitted = false;
    try {
        fitted = H264Decoder::append(data, length, gathering_);
    } catch (const std::bad_alloc&) {
    }
    if (!fitted) {
        overflow_ = true;
        gathering_.clear();
    }
}

bool InputDecoder::endOfSample(bool show) {
    Job job;
    job.show = show;
    job.lost = overflow_;
    overflow_ = false;
    job.unit.swap(gathering_);
    if (job.unit.empty() && !job.lost) return true;
    const bool lost = job.lost;
    if (aheadPending_) {
        aheadPending_ = false;
        if (!lost && job.unit == aheadUnit_) {
            job.kind = JobKind::TakeAhead;
            job.unit.clear();
            gathering_.swap(job.unit);  // the buffer gathers the next unit
            queue(std::move(job));
            return true;
        }
        Job drop;
        drop.kind = JobKind::DropAhead;
        queue(std::move(drop));
    }
    queue(std::move(job));
    return !lost;
}

bool InputDecoder::decodeAhead(const uint8_t* data, size_t length) {
    Job job;
    job.kind = JobKind::DecodeAhead;
    job.unit = spareBuffer();
    bool fitted = false;
    try {
        fitted = H264Decoder::append(data, length, job.unit) && !job.unit.empty();
        if (fitted) aheadUnit_ = job.unit;
    } catch (const std::bad_alloc&) {
        fitted = false;
    }
    if (!fitted) return false;
    if (aheadPending_) {
        Job drop;
        drop.kind = JobKind::DropAhead;
        queue(std::move(drop));
    }
    aheadPending_ = true;
    queue(std::move(job));
    return true;
}

std::vector<uint8_t> InputDecoder::spareBuffer() {
    std::vector<uint8_t> buffer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
        buffer.swap(spare_.back());
        spare_.pop_back();
    }
    return buffer;
}

void InputDecoder::queue(Job&& job) {
    if (!thread_.joinable()) {
        const Totals totals = process(job, roles_);
        totals_.pictures += totals.pictures;
        totals_.lost += totals.lost;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool visible = job.kind != JobKind::DecodeAhead;
        jobs_.push_back(std::move(job));
        if (visible) ++pendingVisible_;
        if (gathering_.capacity() == 0 && !spare_.empty()) {
            gathering_.swap(spare_.back());
            spare_.pop_back();
        }
    }
    work_.notify_one();
}

InputDecoder::Totals InputDecoder::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A unit decoded ahead may go on decoding: it changes nothing the caller reads.
    idle_.wait(lock, [this] { return pendingVisible_ == 0; });
    const Totals totals = totals_;
    totals_ = Totals{};
    return totals;
}

InputDecoder::Totals InputDecoder::process(Job& job, CanvasRoles roles) {
    Totals totals;
    switch (job.kind) {
        case JobKind::Decode: {
            if (job.lost) {
                totals.lost = 1;
                break;
            }
            const H264Decoder::Result result = decoder_.decode(job.unit, job.show, *latest_);
            totals.pictures = static_cast<uint32_t>(result.pictures);
            totals.lost = result.lost ? 1 : 0;
            if (job.show && result.pictures > 0) {
                ++*generation_;
                scaled_.make(*latest_, roles, canvas_, scalers_, *generation_);
            }
            break;
        }
        case JobKind::DecodeAhead:
            av_frame_unref(aheadPicture_.get());
            aheadResult_ = decoder_.decode(job.unit, true, *aheadPicture_);
            aheadScaled_.clear();
            if (aheadResult_.pictures > 0) aheadScaled_.make(*aheadPicture_, roles, canvas_, scalers_, 0);
            break;
        case JobKind::TakeAhead:
            // Counted now, as if decoded now: the unit decoded ahead is the one pushed.
            totals.pictures = static_cast<uint32_t>(aheadResult_.pictures);
            totals.lost = aheadResult_.lost ? 1 : 0;
            if (job.show && aheadResult_.pictures > 0) {
                av_frame_unref(latest_);
                av_frame_move_ref(latest_, aheadPicture_.get());
                ++*generation_;
                scaled_.swap(aheadScaled_);
                scaled_.setGeneration(*generation_);
            }
            aheadScaled_.clear();
            av_frame_unref(aheadPicture_.get());
            aheadResult_ = H264Decoder::Result{};
            break;
        case JobKind::DropAhead:
            aheadScaled_.clear();
            av_frame_unref(aheadPicture_.get());
            aheadResult_ = H264Decoder::Result{};
            break;
    }
    return totals;
}

void InputDecoder::run() {
    pthread_setname_np(pthread_self(), "input_decoder");  // so that profiles tell it from the encoder's
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and everything queued is decoded
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        const CanvasRoles roles = roles_;
        lock.unlock();
        const Totals totals = process(job, roles);  // added under the lock: wait() reads the totals
        job.unit.clear();
        lock.lock();
        totals_.pictures += totals.pictures;
        totals_.lost += totals.lost;
        if (job.unit.capacity() > 0 && spare_.size() < kSpareBuffers) {
            try {
                spare_.push_back(std::move(job.unit));
            } catch (const std::bad_alloc&) {
            }
        }
        if (job.kind != JobKind::DecodeAhead && --pendingVisible_ == 0) idle_.notify_all();
    }
}
