#ifndef MEDIACONVERTER_MEDIA_CONVERTER_H
#define MEDIACONVERTER_MEDIA_CONVERTER_H

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "cm_data_block.h"
#include "cm_thread.h"
#include "cm_timer.h"
#include "mediaconverter/interfaces.h"
#include "vyr_unknown_impl.h"

namespace vyr {

// The one component the library hands out: a live recorder (IVyrMediaRecord) and a converter
// of finished recordings (IVyrMediaConverter), sharing one reference count. Media work runs
// on the object's worker thread; the public calls check, copy, post and return.
class CMediaConverter : public IVyrMediaRecord,
                        public IVyrMediaConverter,
                        public CVyrUnknownImpl,
                        public CCmTimerWrapperIDSink {
public:
    explicit CMediaConverter(IConvertSink* sink);
    ~CMediaConverter() override;

    // IVyrUnknown, for both interfaces.
    uint32_t AddReference() override;
    uint32_t ReleaseReference() override;
    int32_t QueryInterface(const _tagUUID& iid, void** ppv) override;
    uint32_t GetReference() override;

    // IVyrMediaRecord
    const char* Close() override;
    int32_t Open(const char* fileName, int type) override;
    int32_t PutRawVideoSample(uint32_t timestamp, const RawVideoInfo* info, const uint8_t* data, uint32_t length,
                              int streamIndex) override;
    int32_t PutVideoSample(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data, uint32_t length,
                           int streamIndex) override;
    int32_t PutVideoFrame(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data, uint32_t length,
                          int streamIndex) override;
    int32_t PutAudioSample(uint32_t timestamp, const AudioSampleFormat* format, const uint8_t* data, uint32_t length,
                           int index) override;
    int32_t SetAudioMixCount(uint32_t count) override;
    int32_t PutDataSample(uint32_t timestamp, const DataSampleSize* size, const uint8_t* data, uint32_t length,
                          int index) override;
    int32_t ResetVideoStream(int streamIndex, bool pause) override;
    int32_t ResetAudioStream(bool pause) override;

    // IVyrMediaConverter
    void EnableHWAcceleration(bool value) override;
    int32_t ProcessConvert(const char* srcFile, const char* dstFile, int minR, int maxR) override;

    // CCmTimerWrapperIDSink
    void OnTimer(CCmTimerWrapperID* timer) override;

private:
    // Worker thread and posting.
    void CreateThread();
    void DestroyThread();
    void Invoke(ICmEvent* event);
    template <class Work>
    void Post(Work&& work);

    // Worker-side routines behind the public calls.
    int _putRawVideoSample(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo* info, int streamIndex);
    int _putVideoSample(uint32_t timestamp, CCmDataBlock* block, const VideoSampleInfo* info, int streamIndex);
    int _putVideoFrame(uint32_t timestamp, CCmDataBlock* block, const VideoSampleInfo* info, int streamIndex);
    int _putAudioSample(uint32_t timestamp, CCmDataBlock* block, const AudioSampleFormat* format, int index);
    int _putDataSample(uint32_t timestamp, CCmDataBlock* block, const DataSampleSize* size, int index);
    int _setAudioMixCount(uint32_t count);
    int _processConvert(const std::string& srcFile, const std::string& dstFile, int minR, int maxR);
    // Ends the repeat of stream 4's last raw picture.
    void StopRawRepeat();

    IConvertSink* m_sink;  // not reference-counted: the host keeps it alive
    std::string m_summary;
    void* m_mp4File = nullptr;
    // Read by posting host threads, changed by Open/Close: posts hold it shared.
    std::atomic<ACmThread*> m_pThread{nullptr};
    std::shared_mutex m_threadLock;
    std::string m_fileName;
    CCmTimerWrapperID m_rawTimer;
    struct HeldRawFrame {
        CCmDataBlock* block = nullptr;
        RawVideoInfo info{};
    } m_heldRawFrame;
    int m_rawStreamIndex = STREAM_NONE;
    std::atomic<bool> m_abortConvert{false};
    std::atomic<bool> m_hwAcceleration{false};
    std::atomic<uint32_t> m_nMaxMixCount{3};
    std::atomic<uint32_t> m_lastAudioTimeStamp{0};
    // Kept by PutVideoSample on the host's threads.
    std::atomic<uint32_t> m_lVideoTimeStamp{0};
    std::atomic<uint32_t> m_videoAllTickCount{0};
    uint32_t m_lAudioTimeStamp = 0;
    int32_t m_mixInSampleNum = 0;
    int32_t m_mixOutSampleNum = 0;
};

}  // namespace vyr

#endif
