#ifndef TRANSCODER_TESTS_TRANSCODER_TEST_SUPPORT_H
#define TRANSCODER_TESTS_TRANSCODER_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "av_handles.h"
#include "zel_transcoder.h"

// One NAL unit as the sink received it.
struct OutputNal {
    std::vector<uint8_t> bytes;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t keyFrame = 0;
    uint32_t timestamp = 0;
    uint32_t nalIndex = 0;
    uint32_t flags = 0;
    int call = 0;  // the value of RecordingSink::call when the unit arrived

    int type() const { return bytes.empty() ? -1 : bytes[0] & 0x1f; }
};

// Keeps everything the transcoder hands over. Tests bump `call` around each transcoder call, so
// a unit delivered after its call returned would carry the wrong number.
class RecordingSink : public ostrel::IZelTranscoderSink {
public:
    int OnOutputData(uint32_t output, uint32_t format, uint32_t width, uint32_t height, uint32_t keyFrame,
                     uint32_t timestamp, uint32_t nalIndex, const uint8_t* nal, uint32_t length,
                     uint32_t flags) override;
    int OnTranscoderEvent(uint32_t event) override {
        events.push_back(event);
        return 0;
    }

    // The output so far cut into access units at the end-of-access-unit flag.
    std::vector<std::vector<OutputNal>> accessUnits() const;
    // The output so far as an Annex-B stream.
    std::vector<uint8_t> annexB() const;
    void clear() {
        nals.clear();
        events.clear();
    }

    std::vector<OutputNal> nals;
    std::vector<uint32_t> events;
    int call = 0;
    int badArguments = 0;  // units with an output index, format or pointer that is wrong
};

// An engine and one transcoder, disposed together.
class TestTranscoder {
public:
    TestTranscoder();
    ~TestTranscoder();
    TestTranscoder(const TestTranscoder&) = delete;
    TestTranscoder& operator=(const TestTranscoder&) = delete;

    IZelTranscoder* operator->() const { return transcoder_; }
    IZelTranscoder* get() const { return transcoder_; }

private:
    IZelTranscoderEngine* engine_ = nullptr;
    IZelTranscoder* transcoder_ = nullptr;
};

// layers: 1 encodes raw pictures at once, 2 composes on RenderOutput.
TranscoderSettings makeSettings(int width, int height, int layers, int quality = 28);

// Pushes one raw picture and counts the call in the sink.
int pushRaw(IZelTranscoder* transcoder, RecordingSink& sink, int input, int format, int width, int height,
            uint32_t timestamp, const std::vector<uint8_t>& picture);

// Decodes an Annex-B stream with libavcodec; every picture, in order.
std::vector<AvFramePtr> decodeH264(const std::vector<uint8_t>& annexB);

struct Rgb {
    int r, g, b;
};
struct Yuv {
    double y, u, v;
};

// BT.601, limited range: what RGB input must come out as.
Yuv yuvFromRgb(const Rgb& rgb);

// Mean Y, U and V over a rectangle of a decoded 4:2:0 picture (even x, y, width, height).
Yuv meanYuv(const AVFrame& frame, int x, int y, int width, int height);

// A picture in one of the raw layouts, written byte by byte from the layout descriptions
// (independently of the transcoder's own tables). Alpha bytes are opaque, unused bytes 0.
// Empty for a code that names no layout.
std::vector<uint8_t> makeRawPicture(int format, int width, int height, const std::function<Rgb(int, int)>& colourAt);

// An I420 picture of one colour.
std::vector<uint8_t> solidI420(int width, int height, const Rgb& rgb);

// Runs a shell command; its standard output and error together, and its exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::string& command);

// Collects the trace lines written while it lives, at the given mask.
class TraceCapture {
public:
    explicit TraceCapture(int mask);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    struct Line {
        int level;
        std::string module;
        std::string text;
    };
    // Lines whose text contains the fragment.
    std::vector<Line> matching(const std::string& fragment) const;

    std::vector<Line> lines;

private:
    int previousMask_;
};

// A fresh directory for this test's files.
std::string makeTempDir();

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

#endif
