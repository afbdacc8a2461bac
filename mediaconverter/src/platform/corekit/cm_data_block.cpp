#include "cm_data_block.h"

#include "cm_memory_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The bytes live in the same allocation, right behind the header: one allocation per block.
static_assert(sizeof(CCmDataBlock) % alignof(std::max_align_t) == 0 || alignof(CCmDataBlock) <= 16,
              "payload alignment");

int CCmDataBlock::CreateInstance(CCmDataBlock*& out, size_t size, const void* data) {
    out = nullptr;
    if (size == 0 || size > SIZE_MAX - sizeof(CCmDataBlock)) return -1;
    void* memory = CmPoolAllocate(sizeof(CCmDataBlock) + size);
    if (!memory) return -1;
    auto* block = new (memory) CCmDataBlock(size);
    if (data)
        std::memcpy(block->bytes(), data, size);
    else
        std::memset(block->bytes(), 0, size);
    block->AddReference();
    out = block;
    return 0;
}

void CCmDataBlock::OnReferenceDestory() {
    const size_t size = sizeof(CCmDataBlock) + length_;
    this->~CCmDataBlock();
    CmPoolFree(this, size);
}
