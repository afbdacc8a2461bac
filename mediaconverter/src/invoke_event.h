#ifndef MEDIACONVERTER_INVOKE_EVENT_H
#define MEDIACONVERTER_INVOKE_EVENT_H

#include <utility>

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

}  // namespace vyr

#endif
