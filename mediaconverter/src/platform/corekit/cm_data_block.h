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

    uint8_t* GetBasePtr() { return bytes(); }
    const uint8_t* GetBasePtr() const { return const_cast<CCmDataBlock*>(this)->bytes(); }
    size_t GetLength() const { return length_; }

private:
    explicit CCmDataBlock(size_t length) : length_(length) {}
    ~CCmDataBlock() override = default;
    void OnReferenceDestory() override;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

    size_t length_;
};

#endif
