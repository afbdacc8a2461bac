#ifndef MEDIACONVERTER_MEDIA_CONVERTER_H
#define MEDIACONVERTER_MEDIA_CONVERTER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cm_data_block.h"
#include "cm_thread.h"
#include "cm_timer.h"
#include "conversion_run.h"
#include "diagnostics.h"
#include "frame_start_codes.h"
#include "invoke_event.h"
#include "last_result.h"
#include "mediaconverter/interfaces.h"
#include "mp4file/mp4file.h"
#include "queued_samples.h"
#include "raw_video_recorder.h"
#include "recording.h"
#include "video_stream_state.h"
#include "vyr_unknown_impl.h"
#include "zel_transcoder.h"

namespace vyr {

// The one component the library hands out: a live recorder (IVyrMediaRecord) and a converter
// of finished recordings (IVyrMediaConverter), sharing one reference count. Media work runs
// on the object's worker thread; the public calls check, copy, post and return.
class CMediaConverter : public IVyrMediaRecord,
                        public IVyrMediaConverter,
                        public CVyrUnknownImpl,
                        public ostrel::IZelTranscoderSink,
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

    // ostrel::IZelTranscoderSink: the encoded NAL units of a raw picture or of a conversion.
    int OnOutputData(uint32_t output, uint32_t format, uint32_t width, uint32_t height, uint32_t keyFrame,
                     uint32_t timestamp, uint32_t nalIndex, const uint8_t* nal, uint32_t length,
                     uint32_t flags) override;
    int OnTranscoderEvent(uint32_t event) override;

    // CCmTimerWrapperIDSink
    void OnTimer(CCmTimerWrapperID* timer) override;

private:
    // Tests of the transcoder output prepare the conversion record and the raw stream index
    // as a conversion or a raw picture would.
    friend struct TranscoderOutputTestAccess;
    // Tests that feed raw pictures at the pace of the encoder wait for the waiting ones.
    friend struct QueuedSamplesTestAccess;

    // Worker thread and posting.
    void CreateThread();
    void DestroyThread();
    // Both return whether the work is queued; the event is owned by the queue either way.
    // urgent: the worker is woken at once; otherwise the event (carrying `bytes` of media) may
    // wait for it a few milliseconds.
    bool Invoke(ICmEvent* event, bool urgent = true, size_t bytes = 0);
    template <class Work>
    bool Post(Work&& work);
    // arrival: the tick the put was called at, where the sample's track begins if it is the first.
    template <class Info>
    int32_t PostSample(int (CMediaConverter::*routine)(uint32_t, CCmDataBlock*, const Info*, int), uint32_t timestamp,
                       const Info& info, const uint8_t* data, uint32_t length, int index, bool stopsRawRepeat,
                       CQueuedSamples::Kind kind, uint32_t arrival);
    // What a record put returns: the recording's failure first, then whether its data was queued.
    int32_t PutResult(bool queued) const;
    // On the worker, after a put's routine: the file's own write error becomes the object's.
    void NoteFileError();

    // Worker-side routines behind the public calls.
    // stampedOnArrival: the timestamp is the component's own, taken when the picture arrived.
    int _putRawVideoSample(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo* info, int streamIndex,
                           bool stampedOnArrival = false);
    int _putVideoSample(uint32_t timestamp, CCmDataBlock* block, const VideoSampleInfo* info, int streamIndex);
    int _putVideoFrame(uint32_t timestamp, CCmDataBlock* block, const VideoFrameInfo* info, int streamIndex);
    int _putAudioSample(uint32_t timestamp, CCmDataBlock* block, const AudioSampleFormat* format, int index);
    int _putDataSample(uint32_t timestamp, CCmDataBlock* block, const DataSampleSize* size, int index);
    int _setAudioMixCount(uint32_t count);
    int _processConvert(const std::string& srcFile, const std::string& dstFile, int minR, int maxR);
    // Audio: one checked frame into the recording's audio chain.
    int checkAudioDuration(uint32_t timestamp, const uint8_t* samples, uint32_t length, int index,
                           const AudioSampleFormat& format);

    // Ends the repeat of stream 4's last raw picture.
    void StopRawRepeat();
    // One NAL unit (no start code) into the sample assembly of its stream; owner, when given,
    // the block holding it, which the sample keeps instead of a copy.
    int PutVideoNal(uint32_t timestamp, const uint8_t* data, uint32_t length, const VideoSampleInfo* info,
                    int streamIndex, CCmDataBlock* owner = nullptr);
    void CloseRecording();
    // The Close trace of what was dropped since Open, by the puts and on the worker, when anything was.
    void TraceDroppedSamples();

    // Conversion: choice of the sample to show, feeding and rendering, on the run's timelines.
    bool LoadTimeline(ConversionRun& run, TrackTimeline& timeline, MP4TrackId track);
    MP4TrackId getBestVideoTrackBySampleId(ConversionRun& run, int* type, MP4SampleId* id);
    uint64_t processLastIFrame(ConversionRun& run, int input, MP4SampleId sample);
    uint64_t feedSample(ConversionRun& run, int input, MP4SampleId sample, bool decodeOnly);
    void feedParameterSets(ConversionRun& run, int input, const InputFrameDesc& desc);
    // Hands the transcoder the samples expected to be fed next on the input, from sample on, to
    // decode while the current pictures are composed and encoded; what is shown does not change.
    void decodeAheadSample(ConversionRun& run, int input, MP4SampleId sample);
    // One of them; false when the transcoder did not take it.
    bool handAheadSample(ConversionRun& run, int input, MP4SampleId sample);
    // Of a main picture shown over [from, to): the companion sample shown with its start, and how
    // much of it a companion sample shows.
    MP4SampleId findCompanionSample(uint64_t from, uint64_t to, const TrackTimeline& companion, uint64_t* offset);
    uint64_t getCompanionOverlap(uint64_t from, uint64_t to, const TrackTimeline& companion,
                                 MP4SampleId companionSample);
    uint64_t RenderSelectedSample(ConversionRun& run, int type, MP4SampleId sample, uint64_t t);
    // Shows a main picture over [from, to) with its companion; frame is the picture's own length.
    void RenderPicture(ConversionRun& run, int type, uint64_t from, uint64_t to, uint64_t frame);
    // After a switch: what the video shows from the end of the last picture to the selected
    // sample's start.
    void ShowUntilSwitch(ConversionRun& run, int heldType, MP4SampleId heldNext, int type, MP4SampleId sample);
    void RenderAt(ConversionRun& run, uint64_t time, uint64_t base, int mode);
    MP4TrackId addConvertedVideoTrack(ConversionRun& run, int minR, int maxR, TranscoderSettings* settings);
    void processBlackSample(ConversionRun& run, int type, uint64_t t, uint64_t audioStartTime);
    // Drops the transcoder input of every track the layout does not show that must be fed from a
    // sync sample again before it shows.
    void releaseHiddenInputs(ConversionRun& run, uint64_t t);
    void convertAudio(ConversionRun& run, uint64_t audioStartTime, uint64_t videoStartTime);
    void WriteLeadingSilence(ConversionRun& run, MP4TrackId copy, uint8_t objectType, uint32_t rate, uint32_t frames);

    IConvertSink* m_sink;  // not reference-counted: the host keeps it alive
    std::string m_summary;
    // Read by posting host threads, changed by Open/Close; posts in progress are counted so
    // that the thread is deleted only once none can still be using it.
    std::atomic<ACmThread*> m_pThread{nullptr};
    std::atomic<int> m_postsInFlight{0};
    // Open, Close and the start of a conversion, one at a time per object.
    std::mutex m_lifecycleLock;
    // The file of the last Open could not be created.
    bool m_createFailed = false;
    CLastResult m_lastResult;
    CQueuedSamples m_queuedSamples;
    // The open recording: its file, tracks and audio chain; the raw pictures' encoders.
    Recording m_recording{this};
    RawVideoRecorder m_rawVideo{m_recording, *this, *this, this};
    std::atomic<bool> m_abortConvert{false};
    ConversionRun* m_conversion = nullptr;  // the run under way on the worker thread
    std::atomic<bool> m_hwAcceleration{false};
    // Kept by PutVideoSample on the host's threads, on a line the worker does not write.
    alignas(64) std::atomic<uint32_t> m_lVideoTimeStamp{0};
    std::atomic<uint32_t> m_videoAllTickCount{0};
    alignas(64) uint32_t m_lAudioTimeStamp = 0;
    bool m_bAacEncoder = true;
};

template <class Work>
bool CMediaConverter::Post(Work&& work) {
    auto* event = new (std::nothrow) CCmInvokeEvent<std::decay_t<Work>>(std::forward<Work>(work));
    if (!event) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::Invoke(), out of memory, call dropped"
                                        << " this=" << this);
        return false;
    }
    return Invoke(event);
}

}  // namespace vyr

#endif
