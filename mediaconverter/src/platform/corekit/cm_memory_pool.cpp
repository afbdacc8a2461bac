#include "cm_memory_pool.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr int kSmallestShift = 6;   // 64 bytes
constexpr int kLargestShift = 16;   // 64 KiB
constexpr int kClasses = kLargestShift - kSmallestShift + 1;
constexpr size_t kKeptBytesPerClass = 512 * 1024;

struct FreeEntry {
    FreeEntry* next;
};

struct alignas(64) SizeClass {
    std::atomic<bool> busy{false};
    FreeEntry* head = nullptr;
    size_t count = 0;

    void Lock() {
        while (busy.exchange(true, std::memory_order_acquire)) {
            while (busy.load(std::memory_order_relaxed)) __builtin_ia32_pause();
        }
    }
    void Unlock() { busy.store(false, std::memory_order_release); }
};

SizeClass g_classes[kClasses];

int ClassOf(size_t size) {
    if (size > (size_t{1} << kLargestShift)) return -1;
    int shift = kSmallestShift;
    while ((size_t{1} << shift) < size) ++shift;
    return shift - kSmallestShift;
}

}  // namespace

void* CmPoolAllocate(size_t size) noexcept {
    const int index = ClassOf(size);
    if (index < 0) return std::malloc(size);
    SizeClass& sizeClass = g_classes[index];
    sizeClass.Lock();
    FreeEntry* entry = sizeClass.head;
    if (entry) {
        sizeClass.head = entry->next;
        --sizeClass.count;
    }
    sizeClass.Unlock();
    if (entry) return entry;
    return std::malloc(size_t{1} << (index + kSmallestShift));
}

void CmPoolFree(void* memory, size_t size) noexcept {
    if (!memory) return;
    const int index = ClassOf(size);
    if (index < 0) {
        std::free(memory);
        return;
    }
    SizeClass& sizeClass = g_classes[index];
    const size_t keep = kKeptBytesPerClass >> (index + kSmallestShift);
    sizeClass.Lock();
    if (sizeClass.count < (keep < 16 ? 16 : keep)) {
        auto* entry = static_cast<FreeEntry*>(memory);
        entry->next = sizeClass.head;
        sizeClass.head = entry;
        ++sizeClass.count;
        memory = nullptr;
    }
    sizeClass.Unlock();
    std::free(memory);
}
