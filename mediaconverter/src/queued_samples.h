#ifndef MEDIACONVERTER_QUEUED_SAMPLES_H
#define MEDIACONVERTER_QUEUED_SAMPLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "cm_auto_ptr.h"
#include "cm_data_block.h"
#include "mediaconverter/sample_records.h"

namespace vyr {

// Bounds what one object's puts leave waiting for its worker thread, and counts what was
// dropped. A host that puts faster than the worker records (a slow disk, an overloaded
// machine) then loses samples it is told about, instead of the process's memory.
//
// H.264, audio and data samples are charged by their bytes (plus a fixed cost per event)
// against one limit; past it a put is refused. Raw pictures are held per stream in a small
// mailbox: a newer picture replaces the oldest waiting one of its stream, since an encoder
// that falls behind should show the latest picture, not work through old ones.
class CQueuedSamples {
public:
    // Four samples of the largest access unit the assembly takes (32 MiB); at the bit rates of a
    // meeting (six 1080p streams, a few MB/s together) many seconds of a stalled disk.
    static constexpr size_t kMaxQueuedBytes = size_t{128} << 20;
    // What an event and its block header cost beside the sample's own bytes.
    static constexpr size_t kEventBytes = 256;
    static constexpr int kRawPicturesPerStream = 3;
    // Stream indices 0..5, and one mailbox for every index out of range (the worker refuses those).
    static constexpr int kRawMailboxes = 7;

    enum Kind { kRawPicture, kVideo, kAudio, kData, kKinds };

    // Room for `bytes` waiting bytes, held until the Charge is destroyed (with its event).
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Charge& operator=(Charge&&) = delete;
        ~Charge() {
            if (owner_) owner_->releasedBytes_.fetch_add(bytes_, std::memory_order_release);
        }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class CQueuedSamples;
        Charge(CQueuedSamples* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
        CQueuedSamples* owner_ = nullptr;
        size_t bytes_ = 0;
    };

    // An empty Charge when the limit would be passed.
    Charge Reserve(size_t sampleBytes);

    struct RawPicture {
        CCmComAutoPtr<CCmDataBlock> block;
        RawVideoInfo info{};
        uint32_t timestamp = 0;
        bool stampedOnArrival = false;  // the host gave no time: the timestamp is the component's
    };
    static int MailboxOf(int streamIndex) {
        return streamIndex >= 0 && streamIndex < kRawMailboxes - 1 ? streamIndex : kRawMailboxes - 1;
    }
    // Leaves the picture (adopting the caller's reference to block) in the stream's mailbox and
    // returns its ticket; the oldest waiting picture of the stream is dropped when it is full.
    uint64_t PutRaw(int mailbox, CCmDataBlock* block, const RawVideoInfo& info, uint32_t timestamp,
                    bool stampedOnArrival);
    // Takes the picture of this ticket; false when a newer one has replaced it.
    bool TakeRaw(int mailbox, uint64_t ticket, RawPicture& out);
    // Releases the pictures still waiting (counted as dropped).
    void ClearRaw();
    // Raw pictures waiting in all mailboxes.
    int RawWaiting() const { return rawWaiting_.load(std::memory_order_acquire); }

    // A put of the mailbox's stream, from before it reads the clock until its picture waits in
    // the mailbox (or is refused): the worker then knows of a picture stamped earlier than now
    // that it has not taken yet.
    class ArrivingRaw {
    public:
        ArrivingRaw(CQueuedSamples& owner, int mailbox) : count_(owner.mailboxes_[mailbox].arriving) {
            count_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~ArrivingRaw() { count_.fetch_sub(1, std::memory_order_seq_cst); }
        ArrivingRaw(const ArrivingRaw&) = delete;
        ArrivingRaw& operator=(const ArrivingRaw&) = delete;

    private:
        std::atomic<int>& count_;
    };
    // A picture of the mailbox's stream is on its way to the worker: arriving or waiting.
    bool RawPending(int mailbox);

    // A put refused for the limit, counted for its trace: true for at most one refusal a second
    // (a host putting flat out is refused millions of times a second), with the refusals since
    // the last line traced.
    bool RefusalToTrace(uint64_t& refusedSinceLast);

    void CountDropped(Kind kind, uint64_t count = 1) { dropped_[kind].fetch_add(count, std::memory_order_relaxed); }
    uint64_t Dropped(Kind kind) const { return dropped_[kind].load(std::memory_order_relaxed); }
    uint64_t DroppedTotal() const;
    void ResetDropped();
    size_t QueuedBytes() const {
        // Read first: every charge it has released is then in the charged count read after it.
        const size_t released = releasedBytes_.load(std::memory_order_acquire);
        return chargedBytes_.load(std::memory_order_relaxed) - released;
    }

private:
    struct Mailbox {
        std::atomic<int> arriving{0};
        std::mutex lock;
        uint64_t nextTicket = 1;
        struct Entry {
            uint64_t ticket = 0;  // 0: free
            RawPicture picture;
        } entries[kRawPicturesPerStream];
    };

    // What waits is what the puts charged less what the worker released, each on a line of its
    // own: a put then writes no line the worker writes. A put reads the worker's figure only when
    // the last one it saw (a lower bound) would put it over the limit.
    alignas(64) std::atomic<size_t> chargedBytes_{0};
    std::atomic<size_t> releasedSeen_{0};
    alignas(64) std::atomic<size_t> releasedBytes_{0};
    alignas(64) std::atomic<int> rawWaiting_{0};
    std::atomic<uint64_t> dropped_[kKinds] = {};
    std::atomic<uint64_t> refusedUntraced_{0};
    std::atomic<uint64_t> refusalTracedUs_{0};
    Mailbox mailboxes_[kRawMailboxes];
};

}  // namespace vyr

#endif
