#ifndef MEDIACONVERTER_RESULT_CODES_H
#define MEDIACONVERTER_RESULT_CODES_H

#include <stdint.h>

// Result codes of every public operation that returns one (signed 32-bit).
#define RC_OK               ((int32_t)0)
#define RC_INVALID_VALUE    ((int32_t)0x46004001)  // argument out of range
#define RC_NULL_POINTER     ((int32_t)0x46004003)  // required pointer null or length 0; unreadable file
#define RC_NO_INTERFACE     ((int32_t)0x46004005)  // QueryInterface with an unknown id
#define RC_NULL_OUT_POINTER ((int32_t)0x46004006)  // QueryInterface with a null out pointer
#define RC_ALREADY_OPEN     ((int32_t)0x46004102)  // Open while a recording file is open
#define RC_WRITE_FAILED     ((int32_t)0x46044101)  // a write to a file failed since the previous put

#endif
