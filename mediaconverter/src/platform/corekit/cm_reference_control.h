#ifndef COREKIT_CM_REFERENCE_CONTROL_H
#define COREKIT_CM_REFERENCE_CONTROL_H

#include <atomic>
#include <cstdint>

// The counting policy of CCmReferenceControlT: an atomic count, safe on any thread.
class CCmAtomicCount {
public:
    CCmAtomicCount() = default;
    explicit CCmAtomicCount(uint32_t initial) : value_(initial) {}
    uint32_t increment() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t decrement() { return value_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint32_t get() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> value_{0};
};

// A reference count that starts at 0; when a release brings it to 0, OnReferenceDestory
// runs, which by default deletes the object.
template <class CountPolicy = CCmAtomicCount>
class CCmReferenceControlT {
public:
    CCmReferenceControlT() = default;
    virtual ~CCmReferenceControlT() = default;
    CCmReferenceControlT(const CCmReferenceControlT&) = delete;
    CCmReferenceControlT& operator=(const CCmReferenceControlT&) = delete;

    uint32_t AddReference() { return count_.increment(); }
    uint32_t ReleaseReference() {
        uint32_t left = count_.decrement();
        if (left == 0) OnReferenceDestory();
        return left;
    }
    uint32_t GetReference() const { return count_.get(); }

protected:
    // An object that is handed out with its first reference already held: no atomic operation
    // for a count nothing else can see yet.
    explicit CCmReferenceControlT(uint32_t initialReferences) : count_(initialReferences) {}
    virtual void OnReferenceDestory() { delete this; }

private:
    CountPolicy count_;
};

#endif
