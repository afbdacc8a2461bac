#ifndef MEDIACONVERTER_RESULT_CODES_H
#define MEDIACONVERTER_RESULT_CODES_H

#include <stdint.h>

// Result codes of every public operation that returns one (signed 32-bit).
#define RC_OK ((int32_t)0)
#define RC_INVALID_VALUE ((int32_t)0x46004001)     // argument out of range
#define RC_NULL_POINTER ((int32_t)0x46004003)      // required pointer null or length 0; unreadable file
#define RC_NO_INTERFACE ((int32_t)0x46004005)      // QueryInterface with an unknown id
#define RC_NULL_OUT_POINTER ((int32_t)0x46004006)  // QueryInterface with a null out pointer
#define RC_ALREADY_OPEN ((int32_t)0x46004102)      // Open while a recording file is open
// The recording's file could not be created or a write to it failed: returned by every record
// put from then until Close, and said in the summary Close returns ("error" member).
#define RC_WRITE_FAILED ((int32_t)0x46044101)
// The data of this put was not queued for the worker and is lost: its copy could not be made,
// the object has no running recording thread (before Open, after Close), or the bytes waiting
// for the worker were past the object's limit. The limits, per object:
//   - H.264 (PutVideoSample, PutVideoFrame), audio and data samples together: 128 MiB waiting;
//   - raw pictures (PutRawVideoSample): at most 3 waiting per stream index; a newer picture
//     replaces the oldest waiting one of its stream (that one is dropped, and the put that
//     brought the newer picture still returns RC_OK).
// Close traces the counts of dropped samples.
#define RC_SAMPLE_NOT_QUEUED ((int32_t)0x46044102)

#endif
