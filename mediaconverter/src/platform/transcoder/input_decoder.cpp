#include "input_decoder.h"

#include <pthread.h>
#include <sched.h>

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
    if (!decoder_.open()) return false;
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
    if (!lost && handedCount_ > 0 && job.unit == handedOver_[handedFirst_]) {
        // Decoded ahead, or being decoded: taken in by whichever side is first.
        handedFirst_ = (handedFirst_ + 1) % kMaxAhead;
        --handedCount_;
        job.unit.clear();
        gathering_.swap(job.unit);  // the buffer gathers the next unit
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& ahead : ahead_) {
            if (ahead->pushed) continue;
            ahead->pushed = true;
            ahead->show = show;
            break;
        }
        takeInDecoded();
        return true;
    }
    settleAhead();
    queue(std::move(job));
    return !lost;
}

bool InputDecoder::decodeAhead(const uint8_t* data, size_t length) {
    Job job;
    job.kind = JobKind::DecodeAhead;
    if (handedCount_ >= aheadLimit_) return false;
    job.ahead = newAhead();
    if (!job.ahead) return false;
    std::vector<uint8_t>& copy = handedOver_[(handedFirst_ + handedCount_) % kMaxAhead];
    bool taken = false;
    try {
        job.unit = spareBuffer();
        if (H264Decoder::append(data, length, job.unit) && !job.unit.empty()) {
            copy = job.unit;
            taken = true;
        }
    } catch (const std::bad_alloc&) {
    }
    if (!taken) {
        std::lock_guard<std::mutex> lock(mutex_);
        recycle(std::move(ahead_.back()));
        ahead_.pop_back();
        return false;
    }
    ++handedCount_;
    queue(std::move(job));
    return true;
}

InputDecoder::Ahead* InputDecoder::newAhead() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Ahead> ahead;
    for (auto& spare : spareAhead_)
        if (spare) {
            ahead = std::move(spare);
            break;
        }
    if (!ahead) {
        ahead.reset(new (std::nothrow) Ahead);
        if (!ahead) return nullptr;
        ahead->picture.reset(av_frame_alloc());
        if (!ahead->picture) return nullptr;
    }
    Ahead* entry = ahead.get();
    try {
        ahead_.push_back(std::move(ahead));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return entry;
}

bool InputDecoder::takeInDecoded() {
    bool tookIn = false;
    while (!ahead_.empty() && ahead_.front()->pushed && ahead_.front()->decoded) {
        tookIn = true;
        std::unique_ptr<Ahead> ahead = std::move(ahead_.front());
        ahead_.pop_front();
        // Counted now, as if decoded now: the unit decoded ahead is the one pushed.
        totals_.pictures += static_cast<uint32_t>(ahead->result.pictures);
        totals_.lost += ahead->result.lost ? 1 : 0;
        if (ahead->show && ahead->result.pictures > 0) {
            av_frame_unref(latest_);
            av_frame_move_ref(latest_, ahead->picture.get());
            ++*generation_;
            scaled_.swap(ahead->scaled);
            scaled_.setGeneration(*generation_);
        }
        recycle(std::move(ahead));
    }
    return tookIn;
}

void InputDecoder::recycle(std::unique_ptr<Ahead> ahead) {
    av_frame_unref(ahead->picture.get());
    ahead->scaled.clear();
    ahead->result = H264Decoder::Result{};
    ahead->decoded = ahead->pushed = ahead->show = false;
    // Kept, with their scaled pictures' buffers, for as many units as may wait at once.
    for (auto& spare : spareAhead_)
        if (!spare) {
            spare = std::move(ahead);
            return;
        }
}

void InputDecoder::settleAhead() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ahead_.empty()) return;
    // Rare (a switch away from what was decoded ahead): waiting for the thread to finish with the
    // unit dropped keeps its entry simple to free.
    idle_.wait(lock, [this] { return pendingJobs_ == 0; });
    takeInDecoded();
    while (!ahead_.empty()) {
        recycle(std::move(ahead_.front()));
        ahead_.pop_front();
    }
    handedCount_ = 0;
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
        if (job.ahead) {
            job.ahead->decoded = true;
            takeInDecoded();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool visible = job.kind != JobKind::DecodeAhead;
        jobs_.push_back(std::move(job));
        if (visible) ++pendingVisible_;
        ++pendingJobs_;
        if (gathering_.capacity() == 0 && !spare_.empty()) {
            gathering_.swap(spare_.back());
            spare_.pop_back();
        }
    }
    work_.notify_one();
}

InputDecoder::Totals InputDecoder::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Units decoded ahead may go on decoding: they change nothing the caller reads.
    idle_.wait(lock, [this] { return pendingVisible_ == 0 && !pushedWaiting(); });
    const Totals totals = totals_;
    totals_ = Totals{};
    // The caller's to read now: how many units may wait follows the size of the input's pictures.
    if (latest_->width > 0)
        aheadLimit_ = latest_->width <= canvas_.width && latest_->height <= canvas_.height ? kMaxAhead : 1;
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
        case JobKind::DecodeAhead: {
            Ahead& ahead = *job.ahead;
            ahead.result = decoder_.decode(job.unit, true, *ahead.picture);
            ahead.scaled.clear();
            if (ahead.result.pictures > 0) ahead.scaled.make(*ahead.picture, roles, canvas_, scalers_, 0);
            break;
        }
    }
    return totals;
}

void InputDecoder::run() {
    pthread_setname_np(pthread_self(), "input_decoder");  // so that profiles tell it from the encoder's
    // Decoding runs ahead of the pictures the encoder waits for, so a decoder woken by a push
    // gains nothing by preempting the encoder's threads in mid-picture; batch threads keep their
    // share of the cores but do not preempt on waking.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and everything queued is decoded
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        const CanvasRoles roles = roles_;
        // A decoder being stopped has nobody to show what it would decode ahead.
        const bool skip = stopping_ && job.kind == JobKind::DecodeAhead;
        lock.unlock();
        const Totals totals = skip ? Totals{} : process(job, roles);  // added under the lock: wait() reads them
        job.unit.clear();
        lock.lock();
        totals_.pictures += totals.pictures;
        totals_.lost += totals.lost;
        bool tookIn = false;
        if (job.ahead) {
            job.ahead->decoded = true;
            tookIn = takeInDecoded();
        }
        if (job.unit.capacity() > 0 && spare_.size() < kSpareBuffers) {
            try {
                spare_.push_back(std::move(job.unit));
            } catch (const std::bad_alloc&) {
            }
        }
        const bool visibleDone = job.kind != JobKind::DecodeAhead && --pendingVisible_ == 0;
        // Waiters wait for the visible jobs, a pushed unit decoded ahead, or every job.
        if (--pendingJobs_ == 0 || visibleDone || tookIn) idle_.notify_all();
    }
}
