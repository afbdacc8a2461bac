/*
 * Writes one trace line when a scope is entered and another, with the elapsed time, when it is
 * left.
 */
#include "cm_func_tracer.h"

#include "cm_clock.h"
#include "cm_text_formator.h"
#include "cm_trace.h"

CCmUtilFuncTracer::CCmUtilFuncTracer(const char* module, const char* text)
    : module_(module), startUs_(tick_policy::now()) {
    // Returning here leaves text_ empty, which keeps the destructor silent too, even if the mask
    // is raised meanwhile.
    if (get_external_trace_mask() < TRACE_LEVEL_INFO) return;
    text_ = text ? text : "";
    char buffer[1024];
    CCmTextFormator f(buffer, sizeof buffer);
    f << text_ << " enter";
    util_adapter_trace(TRACE_LEVEL_INFO, module_, buffer, f.tell());
}

CCmUtilFuncTracer::~CCmUtilFuncTracer() {
    if (get_external_trace_mask() < TRACE_LEVEL_INFO || text_.empty()) return;
    char buffer[1024];
    CCmTextFormator f(buffer, sizeof buffer);
    // Whole milliseconds, rounded down: 2999 us prints as 2 ms.
    f << text_ << " leave, " << (tick_policy::now() - startUs_) / 1000 << " ms";
    util_adapter_trace(TRACE_LEVEL_INFO, module_, buffer, f.tell());
}
