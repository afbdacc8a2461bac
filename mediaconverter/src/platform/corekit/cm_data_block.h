#ifndef COREKIT_CM_DATA_BLOCK_H
#define COREKIT_CM_DATA_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "cm_reference_control.h"

// A reference-counted block of bytes that carries sample data between threads.
class CCmDataBlock : public CCmReferenceControlT<> {
public:
    // Creates a block of size bytes holding a copy of data (zeros when data is null), with one
    // reference. Returns 0, or -1 when size is 0 or memory is short (out is then null).
    static int CreateInstance(CCmDataBlock*& out, size_t size, const void* data);
    // The same, with `room` bytes (rounded up to 16) in front of the block in its allocation, for
    // an object that ends before the block does: the event that carries the block to another
    // thread, which then costs no allocation of its own. The room's memory is freed with the block.
    static int CreateWithRoom(CCmDataBlock*& out, size_t size, const void* data, size_t room, void*& roomOut);

    uint8_t* GetBasePtr() { return bytes(); }
    const uint8_t* GetBasePtr() const { return const_cast<CCmDataBlock*>(this)->bytes(); }
    size_t GetLength() const { return length_; }

private:
    // Born with the creator's reference.
    CCmDataBlock(size_t length, uint32_t room) : CCmReferenceControlT(1), length_(length), room_(room) {}
    ~CCmDataBlock() override = default;
    void OnReferenceDestory() override;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    size_t length_;
    uint32_t room_;  // bytes in front of the block that are part of its allocation
};

#endif
