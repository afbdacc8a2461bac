#ifndef MEDIACONVERTER_LAST_RESULT_H
#define MEDIACONVERTER_LAST_RESULT_H

#include <atomic>
#include <cstdint>

#include "mediaconverter/result_codes.h"

namespace vyr {

// The last result, one value for the whole process: a failed container write on any thread
// sets it, and the next record put of any object returns it once.
inline std::atomic<int32_t> m_lastResult{RC_OK};

inline void SetLastResult(int32_t value) { m_lastResult.store(value, std::memory_order_relaxed); }
inline int32_t TakeLastResult() { return m_lastResult.exchange(RC_OK, std::memory_order_relaxed); }

}  // namespace vyr

#endif
