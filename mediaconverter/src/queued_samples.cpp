/*
 * Bounds what waits for the worker thread in two ways. Reserve charges a sample's bytes to an
 * atomic counter, and the Charge it returns gives them back when destroyed. PutRaw stores a
 * picture in a small locked mailbox and returns a ticket, which TakeRaw later redeems unless a
 * newer picture took its place. Losses of raw pictures are tallied as they happen.
 */
#include "queued_samples.h"

#include "cm_clock.h"

namespace vyr {

CQueuedSamples::Charge CQueuedSamples::Reserve(size_t sampleBytes) {
    const size_t bytes = sampleBytes + kEventBytes;
    // Tested before anything is charged, which also discards a sum that wrapped. A sample of
    // exactly 134217728 bytes passes here but is refused below, as its charge is 134217984.
    if (sampleBytes > kMaxQueuedBytes) return {};
    const size_t charged = chargedBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // Both counts only grow; what was released is at least what was last seen of it.
    const size_t seen = releasedSeen_.load(std::memory_order_acquire);
    // charged is a snapshot: other puts may since have charged and been released, leaving it below
    // seen, where the subtraction would wrap. The fresh figure then decides.
    if (charged < seen || charged - seen > kMaxQueuedBytes) {
        const size_t released = releasedBytes_.load(std::memory_order_acquire);
        releasedSeen_.store(released, std::memory_order_release);
        if (charged > released && charged - released > kMaxQueuedBytes) {
            chargedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
            return {};
        }
    }
    return Charge(this, bytes);
}

bool CQueuedSamples::RefusalToTrace(uint64_t& refusedSinceLast) {
    refusedUntraced_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = low_tick_policy::now();
    uint64_t last = refusalTracedUs_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 1000000) return false;
    // Of several threads past the interval one wins the exchange; the refusals of the others stay
    // counted for the next line.
    if (!refusalTracedUs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
    refusedSinceLast = refusedUntraced_.exchange(0, std::memory_order_relaxed);
    return true;
}

uint64_t CQueuedSamples::PutRaw(int mailbox, CCmDataBlock* block, const RawVideoInfo& info, uint32_t timestamp,
                                bool stampedOnArrival) {
    Mailbox& box = mailboxes_[mailbox];
    RawPicture replaced;  // released after the lock
    uint64_t ticket;
    {
        std::lock_guard lock(box.lock);
        ticket = box.nextTicket++;
        Mailbox::Entry* slot = nullptr;
        for (Mailbox::Entry& entry : box.entries) {
            if (entry.ticket == 0) {
                slot = &entry;
                break;
            }
            // No free entry so far: remember the lowest ticket. With 5, 6 and 7 waiting, 5 is
            // replaced.
            if (!slot || entry.ticket < slot->ticket) slot = &entry;
        }
        if (slot->ticket != 0)
            replaced = std::move(slot->picture);
        else
            rawWaiting_.fetch_add(1, std::memory_order_relaxed);
        slot->ticket = ticket;
        slot->picture.block.attach(block);
        slot->picture.info = info;
        slot->picture.timestamp = timestamp;
        slot->picture.stampedOnArrival = stampedOnArrival;
    }
    if (replaced.block) CountDropped(kRawPicture);
    return ticket;
}

// The ticket must be one PutRaw returned, since 0 would match a free entry.
bool CQueuedSamples::TakeRaw(int mailbox, uint64_t ticket, RawPicture& out) {
    Mailbox& box = mailboxes_[mailbox];
    std::lock_guard lock(box.lock);
    for (Mailbox::Entry& entry : box.entries) {
        if (entry.ticket == ticket) {
            entry.ticket = 0;
            out = std::move(entry.picture);
            rawWaiting_.fetch_sub(1, std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool CQueuedSamples::RawPending(int mailbox) {
    Mailbox& box = mailboxes_[mailbox];
    // Checked before the entries, since a put lowers this count only once its picture waits: the
    // other order could miss a picture landing between the two looks.
    if (box.arriving.load(std::memory_order_seq_cst) != 0) return true;
    std::lock_guard lock(box.lock);
    for (const Mailbox::Entry& entry : box.entries)
        if (entry.ticket != 0) return true;
    return false;
}

void CQueuedSamples::ClearRaw() {
    for (Mailbox& box : mailboxes_) {
        std::lock_guard lock(box.lock);
        for (Mailbox::Entry& entry : box.entries) {
            if (entry.ticket == 0) continue;
            // A later TakeRaw with the old ticket then returns false.
            entry.ticket = 0;
            entry.picture = RawPicture{};
            rawWaiting_.fetch_sub(1, std::memory_order_relaxed);
            CountDropped(kRawPicture);
        }
    }
}

uint64_t CQueuedSamples::DroppedTotal() const {
    uint64_t total = 0;
    for (const auto& count : dropped_) total += count.load(std::memory_order_relaxed);
    return total;
}

void CQueuedSamples::ResetDropped() {
    for (auto& count : dropped_) count.store(0, std::memory_order_relaxed);
}

}  // namespace vyr
