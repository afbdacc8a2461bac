#ifndef MEDIACONVERTER_INVOKE_EVENT_H
#define MEDIACONVERTER_INVOKE_EVENT_H

#include <cstdint>
#include <new>
#include <utility>

#include "cm_data_block.h"
#include "cm_thread.h"

namespace vyr {

// An event that runs a callable on the worker thread. The callable owns its captured values
// (data block references, copies of the info records and paths); destroying the event
// releases them.
template <class Work>
class CCmInvokeEvent final : public ICmEvent {
public:
    explicit CCmInvokeEvent(Work work) : ICmEvent(nullptr), work_(std::move(work)) {}
    int Fire() override { return work_(); }

private:
    Work work_;
};

// An event that carries a copy of a sample's bytes to the worker thread and runs a callable on
// them there. The event lives in front of its data block, in the block's allocation: a put
// allocates once. The block may outlive the event (a track keeps it until its sample is written).
template <class Work>
class CCmBlockEvent final : public ICmEvent {
public:
    // A copy of length bytes at data and the callable, or null when memory is short (the callable
    // is then destroyed).
    static CCmBlockEvent* Create(const uint8_t* data, uint32_t length, Work&& work) {
        CCmDataBlock* block = nullptr;
        void* room = nullptr;
        if (CCmDataBlock::CreateWithRoom(block, length, data, sizeof(CCmBlockEvent), room) != 0) return nullptr;
        static_assert(alignof(CCmBlockEvent) <= 16, "the room in front of a block is aligned to 16");
        return ::new (room) CCmBlockEvent(block, std::move(work));
    }
    int Fire() override { return work_(block_); }
    // Ends the event in place; its memory goes with the block's last reference.
    void OnDestorySelf() override {
        CCmDataBlock* block = block_;
        this->~CCmBlockEvent();
        block->ReleaseReference();
    }

private:
    CCmBlockEvent(CCmDataBlock* block, Work&& work) : ICmEvent(nullptr), block_(block), work_(std::move(work)) {}
    CCmDataBlock* block_;  // the event's reference
    Work work_;
};

}  // namespace vyr

#endif
