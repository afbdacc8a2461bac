/*
 * Creates and frees blocks laid out as optional room, header, then payload in a single pool
 * allocation, so the last released reference returns all three together.
 */
#include "cm_data_block.h"

#include "cm_memory_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The bytes live in the same allocation, right behind the header: one allocation per block.
static_assert(sizeof(CCmDataBlock) % 16 == 0, "the payload is aligned as malloc aligns");

int CCmDataBlock::CreateInstance(CCmDataBlock*& out, size_t size, const void* data) {
    void* room = nullptr;
    return CreateWithRoom(out, size, data, 0, room);
}

int CCmDataBlock::CreateWithRoom(CCmDataBlock*& out, size_t size, const void* data, size_t room, void*& roomOut) {
    out = nullptr;
    roomOut = nullptr;
    constexpr size_t kRoomAlignment = 16;
    if (room > 4096) return -1;
    // Rounding keeps the header behind the room aligned: 20 bytes become 32, and 0 stays 0. The
    // limit above is checked first, so the addition cannot overflow.
    room = (room + kRoomAlignment - 1) / kRoomAlignment * kRoomAlignment;
    if (size == 0 || size > SIZE_MAX - sizeof(CCmDataBlock) - room) return -1;
    auto* memory = static_cast<uint8_t*>(CmPoolAllocate(room + sizeof(CCmDataBlock) + size));
    if (!memory) return -1;
    auto* block = new (memory + room) CCmDataBlock(size, static_cast<uint32_t>(room));
    if (data)
        std::memcpy(block->bytes(), data, size);
    else
        std::memset(block->bytes(), 0, size);
    out = block;
    roomOut = room ? memory : nullptr;
    return 0;
}

void CCmDataBlock::OnReferenceDestory() {
    // Size and start address are worked out before the destructor runs, since the members they
    // come from end with it.
    const size_t size = room_ + sizeof(CCmDataBlock) + length_;
    uint8_t* memory = reinterpret_cast<uint8_t*>(this) - room_;
    this->~CCmDataBlock();
    CmPoolFree(memory, size);
}
