#ifndef MEDIACONVERTER_MEDIACONVERTER_H
#define MEDIACONVERTER_MEDIACONVERTER_H

// Everything a host compiles against.
#include "interfaces.h"
#include "result_codes.h"
#include "sample_records.h"
#include "trace_control.h"

#endif
