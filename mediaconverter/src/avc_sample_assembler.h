#ifndef MEDIACONVERTER_AVC_SAMPLE_ASSEMBLER_H
#define MEDIACONVERTER_AVC_SAMPLE_ASSEMBLER_H

#include <cstdint>
#include <utility>
#include <vector>

#include "cm_auto_ptr.h"
#include "cm_data_block.h"
#include "h264_nal_types.h"
#include "mp4file/mp4file.h"

namespace vyr {

// Where an assembler's samples and parameter sets go: one H.264 track.
class AvcSampleOutput {
public:
    // The track the samples go to; 0 while there is none, which holds everything back.
    virtual MP4TrackId SampleTrack() const = 0;
    virtual void StoreParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length) = 0;
    virtual bool WriteAvcSample(const uint8_t* bytes, uint32_t length, uint64_t duration, bool sync) = 0;
    // Gives the last sample written a new duration; the next sample follows its new end.
    virtual bool SetLastSampleDuration(uint64_t duration) = 0;
    // A sample of length bytes in parts, one after the other; by default joined, then written.
    virtual bool WriteAvcSampleParts(const MP4SamplePart* parts, uint32_t count, uint32_t length, uint64_t duration,
                                     bool sync);

protected:
    ~AvcSampleOutput() = default;
};

// An AvcSampleOutput writing into a track of an MP4 file.
class Mp4AvcTrackOutput : public AvcSampleOutput {
public:
    MP4TrackId SampleTrack() const override { return m_track; }
    void StoreParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length) override;
    bool WriteAvcSample(const uint8_t* bytes, uint32_t length, uint64_t duration, bool sync) override;
    bool SetLastSampleDuration(uint64_t duration) override;
    bool WriteAvcSampleParts(const MP4SamplePart* parts, uint32_t count, uint32_t length, uint64_t duration,
                             bool sync) override;

    void Point(MP4FileHandle file, MP4TrackId track) {
        m_file = file;
        m_track = track;
    }
    MP4FileHandle File() const { return m_file; }
    MP4TrackId Track() const { return m_track; }

private:
    MP4FileHandle m_file = nullptr;
    MP4TrackId m_track = 0;
};

// Turns the NAL units of one H.264 stream (each without start code) into MP4 samples: each
// access unit becomes one sample of its NAL units, each behind its 4-byte big-endian length;
// SEI units are left out; an access unit with an IDR slice is a sync sample. The first SPS
// and the first PPS configure the track, once. A NAL unit that comes with the block holding it
// is not copied: the sample keeps a reference to the block and hands its bytes to the output
// in place, behind the length written in the sample's buffer.
//
// Two timings, one per kind of source:
// - a live stream (Put): an access unit is complete when the NAL unit flagged as its last
//   arrives and is written when the next NAL unit arrives, whose timestamp ends it; NAL units
//   are taken only from an SPS on. A pause writes the complete access unit at once, ending at
//   the pause, so the file holds it while the stream is away and it ends there if the stream
//   never returns; when the stream does return, that picture is the one shown through the
//   pause, so it is made to last until the stream's next NAL unit, and the pictures after the
//   return keep their own times;
// - an encoder's output (Gather, then WriteGathered or DiscardGathered): the caller ends the
//   access unit and gives its duration.
class AvcSampleAssembler {
public:
    // tracer is the address shown in trace lines.
    AvcSampleAssembler(AvcSampleOutput& output, const void* tracer) : m_output(output), m_tracer(tracer) {}
    ~AvcSampleAssembler() { FreeBuffer(); }
    AvcSampleAssembler(const AvcSampleAssembler&) = delete;
    AvcSampleAssembler& operator=(const AvcSampleAssembler&) = delete;

    // Live stream: one NAL unit at timestamp (ms, the stream's own clock) that reached the
    // component at arrivalMs (tick clock, the clock of the pause time); nominalSize is the
    // buffer size of its picture (SampleBufferSize); owner, when given, the block that holds
    // nal. False when it was not taken: no track, or no SPS since the stream was (re)opened.
    bool Put(const uint8_t* nal, uint32_t length, uint32_t timestamp, bool endOfAccessUnit, uint32_t nominalSize,
             uint32_t arrivalMs, CCmDataBlock* owner = nullptr);
    // Writes the complete access unit, ending at timestamp (or at the pause time when one is
    // pending). False when nothing was written.
    bool WritePending(uint32_t timestamp);
    // The recording closes at now (tick clock, ms): the complete access unit is written as the
    // stream's last. One stamped at now or later would last no time at all, and players that
    // end a track at its duration never show it: it lasts as long as the picture before it.
    bool WriteLast(uint32_t now);
    // The stream stops: NAL units are taken again from the next SPS on.
    void Reopen() { m_ready = false; }
    // The stream pauses at pauseTime (tick clock, ms): the complete access unit is written,
    // ending at the first pause time since the last write.
    void Pause(uint32_t pauseTime);
    // Forgets the recording: whether an SPS was seen survives.
    void Reset();
    // Start time of the last completed access unit (ms).
    uint32_t LastSampleTime() const { return m_sampleTime; }
    bool Ready() const { return m_ready; }

    // Encoder output: adds one NAL unit to the access unit being gathered.
    void Gather(const uint8_t* nal, uint32_t length, uint32_t nominalSize);
    bool WriteGathered(uint64_t duration);
    void DiscardGathered();
    uint32_t GatheredBytes() const { return m_samplePos; }
    bool GatheredSync() const { return m_sync; }

    // NAL units taken but not in any sample written: not stored, or discarded with the access
    // unit they were part of. Returns the count since the last call and starts again at 0.
    uint64_t TakeDroppedNals() { return std::exchange(m_droppedNals, 0); }

private:
    // Hands a parameter set to the output the first time one of its kind arrives.
    void HoldParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length);
    // Appends one NAL unit in length-prefixed form. A change of nominal size starts a new
    // buffer; an SPS starts a new access unit. False when the unit could not be stored.
    bool Append(const uint8_t* nal, uint32_t length, uint32_t nominalSize, bool isSps, CCmDataBlock* owner);
    // Lists nal as the bytes at the current end of the sample, kept in owner; false when the
    // lists could not grow (the bytes are then copied).
    bool Borrow(const uint8_t* nal, uint32_t length, CCmDataBlock* owner);
    bool Write(uint64_t duration);
    // The stream is back after a pause at timestamp: the sample written last lasts until then.
    void LastThroughPause(uint32_t timestamp, uint32_t arrivalMs);
    // Empties the sample and lets go of the blocks it kept.
    void ClearSample();
    // Empties a sample that will never be written: its NAL units count as dropped.
    void DiscardSample();
    void FreeBuffer();
    const uint8_t* SampleBytes() const {
        // The container takes no null even for an empty sample.
        static const uint8_t kNoBytes[1] = {0};
        return m_buffer ? m_buffer : kNoBytes;
    }

    AvcSampleOutput& m_output;
    const void* m_tracer;
    uint8_t* m_buffer = nullptr;
    uint32_t m_samplePos = 0;
    uint32_t m_sampleNals = 0;  // NAL units stored in the sample
    uint64_t m_droppedNals = 0;
    uint32_t m_bufferCapacity = 0;  // bytes allocated; grows past the nominal size for big access units
    uint32_t m_nominalSize = 0;     // nominal buffer size for the picture size
    uint32_t m_sampleTime = 0;      // start time of the complete access unit in the buffer (ms)
    uint32_t m_pendingEndTime = 0;  // pause time, used once as the end of the pending sample
    // The sample written last by the live timing: its start and duration (ms).
    uint32_t m_writtenTime = 0;
    uint32_t m_writtenDuration = 0;
    bool m_written = false;
    bool m_paused = false;      // paused since the last NAL unit taken
    uint32_t m_pauseTick = 0;   // when the pause began (tick clock, ms)
    bool m_spansPause = false;  // the sample written last is the one shown through the pause
    bool m_complete = false;    // the last NAL unit appended ended its access unit
    bool m_sync = false;        // the access unit holds an IDR slice
    bool m_ready = false;       // an SPS arrived since the stream was (re)opened
    bool m_spsStored = false;
    bool m_ppsStored = false;
    // The NAL units of the sample left in their blocks: where each stands in the sample, in order.
    struct Borrowed {
        uint32_t offset;
        const uint8_t* bytes;
        uint32_t length;
    };
    std::vector<Borrowed> m_borrowed;
    std::vector<CCmComAutoPtr<CCmDataBlock>> m_owners;
    std::vector<MP4SamplePart> m_parts;  // room for the parts of a sample with borrowed units
};

// How much longer than the pause lasted on the tick clock a stream's own timestamps may say it
// lasted: the jitter between a host's timestamps and their arrival.
inline constexpr uint32_t kPauseClockSlackMs = 1000;

// The hard limit of one access unit: a NAL unit that would take a sample past it is dropped.
inline constexpr uint32_t kMaxAccessUnitBytes = 32u << 20;

// Nominal sample buffer of a picture: width x height x 1.5 / 5 bytes (622080 for 1920x1080).
uint32_t SampleBufferSize(uint32_t width, uint32_t height);

}  // namespace vyr

#endif
