#ifndef COREKIT_CM_TRACE_H
#define COREKIT_CM_TRACE_H

#include <cstddef>

#include "mediaconverter/trace_control.h"

// Trace levels.
enum { TRACE_LEVEL_ERROR = 0, TRACE_LEVEL_WARNING = 1, TRACE_LEVEL_INFO = 2, TRACE_LEVEL_DETAIL = 3 };

// Writes one line to the installed sink (or stderr). The caller has already tested the mask.
void util_adapter_trace(int level, const char* module, const char* text, int length);

// Called after an assertion line has been traced.
void cm_assertion_report();
// How many assertion reports this process has made (for the host's diagnostics and tests).
unsigned long cm_assertion_report_count();

#endif
