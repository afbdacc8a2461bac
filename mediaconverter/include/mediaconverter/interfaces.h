#ifndef MEDIACONVERTER_INTERFACES_H
#define MEDIACONVERTER_INTERFACES_H

#include <stdint.h>

#include "result_codes.h"
#include "sample_records.h"

struct _tagUUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// {00000000-2013-0114-0123-456789ABCDEF}: the one id QueryInterface answers.
static const _tagUUID IID_IVyrUnknown = {0x00000000, 0x2013, 0x0114, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Method order is vtable order: it is the binary contract with the host.
class IVyrUnknown {
public:
    virtual ~IVyrUnknown() {}
    virtual uint32_t AddReference() = 0;
    virtual uint32_t ReleaseReference() = 0;
    virtual int32_t QueryInterface(const _tagUUID& iid, void** ppv) = 0;
    virtual uint32_t GetReference() = 0;
};

class IVyrMediaRecord : public IVyrUnknown {
public:
    // Finishes the file and returns its JSON summary; the text stays owned by the object
    // and valid until the next Close or the last release. Empty when no file was open.
    virtual const char* Close() = 0;
    virtual int32_t Open(const char* fileName, int type) = 0;
    virtual int32_t PutRawVideoSample(uint32_t timestamp, const RawVideoInfo* info, const uint8_t* data,
                                      uint32_t length, int streamIndex) = 0;
    virtual int32_t PutVideoSample(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data,
                                   uint32_t length, int streamIndex) = 0;
    virtual int32_t PutVideoFrame(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data, uint32_t length,
                                  int streamIndex) = 0;
    virtual int32_t PutAudioSample(uint32_t timestamp, const AudioSampleFormat* format, const uint8_t* data,
                                   uint32_t length, int index) = 0;
    virtual int32_t SetAudioMixCount(uint32_t count) = 0;
    virtual int32_t PutDataSample(uint32_t timestamp, const DataSampleSize* size, const uint8_t* data, uint32_t length,
                                  int index) = 0;
    virtual int32_t ResetVideoStream(int streamIndex, bool pause) = 0;
    virtual int32_t ResetAudioStream(bool pause) = 0;
};

class IVyrMediaConverter : public IVyrUnknown {
public:
    virtual void EnableHWAcceleration(bool value) = 0;
    virtual int32_t ProcessConvert(const char* srcFile, const char* dstFile, int minR, int maxR) = 0;
};

// Implemented by the host; receives the progress and errors of a conversion.
class IConvertSink {
public:
    virtual ~IConvertSink() {}
    virtual void OnProgress(float percent) = 0;
    virtual void OnError(int32_t result) = 0;
};

#define MEDIACONVERTER_API extern "C" __attribute__((visibility("default")))

MEDIACONVERTER_API int32_t CreateMediaRecord(IVyrMediaRecord** ppMediaRecord);
MEDIACONVERTER_API int32_t CreateMediaConverter(IVyrMediaConverter** ppMediaConverter, IConvertSink* sink);

#endif
