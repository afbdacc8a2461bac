#ifndef TRANSCODER_ZEL_TRANSCODER_H
#define TRANSCODER_ZEL_TRANSCODER_H

// The transcoder engine: encodes raw pictures to H.264, decodes H.264 inputs, composes the
// latest pictures of two inputs into one output picture and encodes it.
//
// Method order is vtable order and is the binary contract with callers, so the interfaces have
// no virtual destructor (it would take two slots); objects are destroyed with Dispose().
// No call throws. A transcoder is used by one thread at a time, and every call of the sink
// happens on that thread, inside the call that produced the output.

#include <cstdint>

#include "transcoder_settings.h"

// Picture and stream format codes: 1..20 are the raw layouts of RawVideoFormat
// (mediaconverter/sample_records.h).
enum {
    FORMAT_UNKNOWN = 0,
    FORMAT_BLACK_FRAME = 12,  // 4 bytes per pixel, B G R unused; all-zero bytes are black
    FORMAT_H264 = 23
};

// PushInput flags.
enum {
    INPUT_RAW_PICTURE = 1,    // data is one whole raw picture of the descriptor's format and size
    INPUT_END_OF_SAMPLE = 4,  // H.264: the last NAL unit of an access unit; it is decoded now
    INPUT_DECODE_ONLY = 8,    // H.264: decode to keep the decoder's references, do not show
    // H.264: data is the whole access unit the caller will push next on this input. It is decoded
    // now, alongside whatever else runs, and changes nothing the caller sees: the picture becomes
    // the input's latest only when that same access unit is then pushed (a different one drops
    // it); another handed over before it is pushed is refused. Lets decoding the next pictures
    // overlap composing and encoding the current one.
    INPUT_DECODE_AHEAD = 16
};

// OnOutputData flags.
enum { OUTPUT_END_OF_ACCESS_UNIT = 4 };

// RenderOutput modes.
enum { RENDER_MAIN_ONLY = 1, RENDER_WITH_COMPANION = 2 };

// SetOption ids.
enum {
    OPTION_HW_ACCELERATION = 1,  // value: one byte, non-zero asks for a hardware encoder
    OPTION_3 = 3                 // value: int32; accepted and kept, no effect on this engine
};

// Results. Anything below 0 is a failure and nothing was output for the call.
enum {
    TRANSCODER_OK = 0,
    TRANSCODER_ERROR_INVALID_ARGUMENT = -1,
    TRANSCODER_ERROR_NOT_CONFIGURED = -2,
    TRANSCODER_ERROR_SHORT_BUFFER = -3,
    TRANSCODER_ERROR_UNSUPPORTED_FORMAT = -4,
    TRANSCODER_ERROR_NO_MEMORY = -5,
    TRANSCODER_ERROR_CODEC = -6
};

// Inputs are numbered 0..5; 6 names none.
constexpr int kTranscoderMaxInputs = 6;
constexpr int kTranscoderNoInput = 6;

// Describes the data of one PushInput call.
struct InputFrameDesc {
    int32_t format;  // a raw format code or FORMAT_H264; 0 uses the input's SetInputFormat value
    int32_t width;   // raw pictures: pixels; H.264: not read
    int32_t height;
    int32_t reserved12;
    uint32_t timestamp;  // milliseconds; the timestamp of the output a raw picture produces
    int32_t reserved20;
};
static_assert(sizeof(InputFrameDesc) == 24, "InputFrameDesc is six 32-bit fields");

// Which inputs a RenderOutput call composes.
struct OutputLayout {
    int32_t mainInput;
    int32_t companionInput;  // kTranscoderNoInput (6): none
};
static_assert(sizeof(OutputLayout) == 8, "OutputLayout is two 32-bit fields");

// Counters of one transcoder since Configure (or Reset).
struct TranscoderStatistics {
    uint32_t picturesEncoded;
    uint32_t picturesDecoded;  // H.264 pictures out of the decoders, shown or not
    uint32_t picturesLost;     // access units that gave no picture because they were corrupt
    uint32_t inputsRefused;    // PushInput calls refused (bad format, size or buffer)
    uint32_t nalUnitsOutput;
    uint64_t bytesOutput;  // NAL unit bytes handed to the sink
};

namespace ostrel {

// Receives the encoded output. Implemented by the component.
class IZelTranscoderSink {
public:
    // One NAL unit, starting at its header byte (no start code, no length prefix), valid only
    // during the call. output: 0; format: FORMAT_H264; keyFrame: 1 for the NAL units of an IDR
    // access unit; nalIndex: position of the unit within its access unit. flags:
    // OUTPUT_END_OF_ACCESS_UNIT on the last unit of each access unit. The result is not used.
    virtual int OnOutputData(uint32_t output, uint32_t format, uint32_t width, uint32_t height, uint32_t keyFrame,
                             uint32_t timestamp, uint32_t nalIndex, const uint8_t* nal, uint32_t length,
                             uint32_t flags) = 0;
    // An event of TranscoderEvent; the result is not used.
    virtual int OnTranscoderEvent(uint32_t event) = 0;

protected:
    ~IZelTranscoderSink() = default;
};

}  // namespace ostrel

// Events given to IZelTranscoderSink::OnTranscoderEvent.
enum TranscoderEvent : uint32_t {
    TRANSCODER_EVENT_PICTURE_LOST = 1,   // a corrupt access unit gave no picture
    TRANSCODER_EVENT_INPUT_REFUSED = 2,  // a PushInput call was refused
    TRANSCODER_EVENT_ENCODE_FAILED = 3   // the encoder failed on a picture; nothing was output
};

class IZelTranscoder {
public:
    virtual int GetStatistics(TranscoderStatistics* out) = 0;  // slot 0
    virtual void Dispose() = 0;                                // slot 1
    // Drops every input's picture and decoder and restarts the encoder: the next output is an IDR.
    virtual int Reset() = 0;  // slot 2
    // Once per transcoder; the sink must outlive it.
    virtual int Configure(const TranscoderSettings* settings, ostrel::IZelTranscoderSink* sink) = 0;  // slot 3
    virtual int GetSettings(TranscoderSettings* out) = 0;                                             // slot 4
    // The format an input's data has when its InputFrameDesc says 0.
    virtual int SetInputFormat(int input, int format) = 0;  // slot 5
    virtual int GetInputFormat(int input) = 0;              // slot 6
    // Raw pictures (flag INPUT_RAW_PICTURE or a raw format): with layerCount 1 encoded at once,
    // else kept as the input's latest picture. H.264: one NAL unit (or an Annex-B or 4-byte
    // length-prefixed run of them) gathered until INPUT_END_OF_SAMPLE, then decoded on the input's
    // own thread; the result of that push cannot tell a corrupt access unit yet, which is counted
    // (picturesLost, TRANSCODER_EVENT_PICTURE_LOST) when the input's picture is next needed.
    virtual int PushInput(int input, const InputFrameDesc* desc, const uint8_t* data, uint32_t length,
                          uint32_t flags) = 0;  // slot 7
    // Composes the latest pictures (black where an input has none) and encodes one picture
    // whose output carries `timestamp`.
    virtual int RenderOutput(uint32_t timestamp, const OutputLayout* layout, int mode) = 0;  // slot 8
    // The next encoded picture is an IDR.
    virtual int RequestKeyFrame() = 0;  // slot 9
    // Drops one input's latest picture and its decoder state.
    virtual int ResetInput(int input) = 0;                           // slot 10
    virtual int GetOutputSize(int32_t* width, int32_t* height) = 0;  // slot 11
    // Size of an input's latest shown picture; TRANSCODER_ERROR_INVALID_ARGUMENT when it has none.
    virtual int GetInputPictureSize(int input, int32_t* width, int32_t* height) = 0;  // slot 12
    // value: one byte for OPTION_HW_ACCELERATION, an int32 for OPTION_3.
    virtual int GetOption(int id, void* value) = 0;        // slot 13
    virtual int SetOption(int id, const void* value) = 0;  // slot 14

protected:
    ~IZelTranscoder() = default;
};

class IZelTranscoderEngine {
public:
    virtual uint32_t GetVersion() = 0;                       // slot 0: major << 16 | minor
    virtual void Dispose() = 0;                              // slot 1
    virtual int IsFormatSupported(int format) = 0;           // slot 2: 1 or 0
    virtual int HasHardwareEncoder() = 0;                    // slot 3: 0, software only
    virtual int CreateTranscoder(IZelTranscoder** out) = 0;  // slot 4: *out null on failure

protected:
    ~IZelTranscoderEngine() = default;
};

// *out is null when no engine could be made. Transcoders may outlive the engine.
int ZelCreateTranscoderEngine(IZelTranscoderEngine** out);

#endif
