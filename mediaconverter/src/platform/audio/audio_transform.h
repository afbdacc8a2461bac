#ifndef AUDIO_PLATFORM_AUDIO_TRANSFORM_H
#define AUDIO_PLATFORM_AUDIO_TRANSFORM_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The streaming-transform contract the recorder's AAC path is written against: typed input
// and output, one input sample in, output samples pulled one at a time until the transform
// says it needs more input. Nothing here throws; every failure is a result code.

using AudioResult = int32_t;

inline constexpr AudioResult AT_S_OK = 0;
inline constexpr AudioResult AT_E_FAIL = static_cast<AudioResult>(0x8AD00001u);
inline constexpr AudioResult AT_E_INVALID_ARG = static_cast<AudioResult>(0x8AD00002u);
inline constexpr AudioResult AT_E_OUT_OF_MEMORY = static_cast<AudioResult>(0x8AD00003u);
inline constexpr AudioResult AT_E_INVALID_TYPE = static_cast<AudioResult>(0x8AD00004u);
inline constexpr AudioResult AT_E_TYPE_NOT_SET = static_cast<AudioResult>(0x8AD00005u);
inline constexpr AudioResult AT_E_NO_MORE_TYPES = static_cast<AudioResult>(0x8AD00006u);
inline constexpr AudioResult AT_E_INVALID_STREAM = static_cast<AudioResult>(0x8AD00007u);
inline constexpr AudioResult AT_E_BUFFER_TOO_SMALL = static_cast<AudioResult>(0x8AD00008u);
// The input was not taken: output must be pulled first.
inline constexpr AudioResult AT_E_NOTACCEPTING = static_cast<AudioResult>(0x8AD00009u);
// No output can be produced until more input arrives (or the drain has finished).
inline constexpr AudioResult AT_E_NEED_MORE_INPUT = static_cast<AudioResult>(0x8AD0000Au);
inline constexpr AudioResult AT_E_NOT_FOUND = static_cast<AudioResult>(0x8AD0000Bu);

inline bool AudioSucceeded(AudioResult result) { return result >= 0; }

enum class AudioMajorType : uint8_t { None, Audio };
enum class AudioSubtype : uint8_t { None, Pcm, Aac };

// What flows on one side of a transform. Zero means "not given" for the optional fields.
struct CAudioMediaType {
    AudioMajorType majorType = AudioMajorType::None;
    AudioSubtype subtype = AudioSubtype::None;
    uint32_t samplesPerSecond = 0;
    uint32_t numChannels = 0;
    uint32_t bitsPerSample = 0;
    uint32_t blockAlignment = 0;
    uint32_t avgBytesPerSecond = 0;
    bool allSamplesIndependent = false;
};

// Interleaved signed 16-bit PCM; with details, also its block alignment, byte rate and the
// flag that every sample stands alone.
CAudioMediaType Pcm16MediaType(uint32_t rate, uint32_t channels, bool details = false);

// A byte buffer with a maximum and a current length. Allocate reuses the storage it has.
class CAudioMediaBuffer {
public:
    AudioResult Allocate(uint32_t maxLength) noexcept;
    uint8_t* Data() { return m_bytes.data(); }
    const uint8_t* Data() const { return m_bytes.data(); }
    uint32_t MaxLength() const { return m_maxLength; }
    uint32_t CurrentLength() const { return m_currentLength; }
    AudioResult SetCurrentLength(uint32_t length);

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_maxLength = 0;
    uint32_t m_currentLength = 0;
};

// A timed piece of media carrying at most one buffer. Times are in 100 ns units.
class CAudioSample {
public:
    void AddBuffer() { m_hasBuffer = true; }
    void RemoveAllBuffers() { m_hasBuffer = false; }
    uint32_t GetBufferCount() const { return m_hasBuffer ? 1u : 0u; }
    // Null when there is no buffer at that index.
    CAudioMediaBuffer* GetBufferByIndex(uint32_t index) { return m_hasBuffer && index == 0 ? &m_buffer : nullptr; }
    const CAudioMediaBuffer* GetBufferByIndex(uint32_t index) const {
        return m_hasBuffer && index == 0 ? &m_buffer : nullptr;
    }
    CAudioMediaBuffer& Buffer() { return m_buffer; }

    int64_t sampleTime = 0;
    int64_t sampleDuration = 0;

private:
    CAudioMediaBuffer m_buffer;
    bool m_hasBuffer = false;
};

// One output slot handed to ProcessOutput: the caller supplies the sample and its buffer.
struct AudioOutputDataBuffer {
    uint32_t streamId = 0;
    CAudioSample* sample = nullptr;
    uint32_t status = 0;
};

struct AudioOutputStreamInfo {
    uint32_t cbSize = 0;  // bytes one output buffer must hold
};

// Process flag: an output stream without a buffer is skipped instead of failing.
inline constexpr uint32_t AT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER = 1;

class IAudioTransform {
public:
    virtual ~IAudioTransform() = default;

    // Templates the caller may adjust before setting them; AT_E_NO_MORE_TYPES past the last.
    virtual AudioResult GetInputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const = 0;
    virtual AudioResult GetOutputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const = 0;
    virtual AudioResult SetInputType(uint32_t stream, const CAudioMediaType& type) = 0;
    virtual AudioResult SetOutputType(uint32_t stream, const CAudioMediaType& type) = 0;
    virtual AudioResult GetOutputStreamInfo(uint32_t stream, AudioOutputStreamInfo& info) const = 0;

    // Takes a copy of the sample's bytes, or AT_E_NOTACCEPTING while output is pending.
    virtual AudioResult ProcessInput(uint32_t stream, const CAudioSample& sample) = 0;
    // Fills one output sample, or AT_E_NEED_MORE_INPUT.
    virtual AudioResult ProcessOutput(uint32_t flags, AudioOutputDataBuffer& output) = 0;
    // End of stream: the next ProcessOutput calls return everything still held, then
    // AT_E_NEED_MORE_INPUT, after which the transform takes a new stream of the same types.
    virtual AudioResult Drain() = 0;
    // Drops everything held; the types stay.
    virtual void Flush() = 0;
};

#endif
