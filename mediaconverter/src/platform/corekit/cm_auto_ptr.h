#ifndef COREKIT_CM_AUTO_PTR_H
#define COREKIT_CM_AUTO_PTR_H

#include <utility>

// Holds one reference to a reference-counted object (AddReference / ReleaseReference).
template <class T>
class CCmComAutoPtr {
public:
    CCmComAutoPtr() = default;
    // Takes a new reference to p.
    explicit CCmComAutoPtr(T* p) : p_(p) {
        if (p_) p_->AddReference();
    }
    CCmComAutoPtr(const CCmComAutoPtr& other) : CCmComAutoPtr(other.p_) {}
    CCmComAutoPtr(CCmComAutoPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    CCmComAutoPtr& operator=(CCmComAutoPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~CCmComAutoPtr() { reset(); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->ReleaseReference();
    }
    // Adopts a reference the caller already holds.
    void attach(T* p) {
        reset();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

#endif
