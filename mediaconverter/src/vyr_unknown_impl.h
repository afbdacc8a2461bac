#ifndef MEDIACONVERTER_VYR_UNKNOWN_IMPL_H
#define MEDIACONVERTER_VYR_UNKNOWN_IMPL_H

#include "cm_reference_control.h"
#include "mediaconverter/interfaces.h"

namespace vyr {

// Holds the one reference count that every interface of a component shares.
class CVyrUnknownImpl : public CCmReferenceControlT<> {
public:
    CVyrUnknownImpl() = default;
    ~CVyrUnknownImpl() override = default;
    virtual int32_t QueryInterface(const _tagUUID& iid, void** ppv) = 0;
};

}  // namespace vyr

#endif
