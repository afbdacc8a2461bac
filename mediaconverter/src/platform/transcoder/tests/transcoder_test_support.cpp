/*
 * Builds raw pictures whose bytes are known in advance, drives a transcoder with them, and turns
 * what it emits back into pixels that can be measured. A test writes a picture with
 * makeRawPicture, hands it over through pushRaw, and the sink stores the NAL units. annexB() then
 * joins those units into a stream that decodeH264 turns into frames, whose averages from meanYuv
 * are compared with yuvFromRgb. The same yuvFromRgb formula also fills the YUV layouts, so input
 * and expectation agree. The rest runs commands, handles files and captures trace lines.
 */
#include "transcoder_test_support.h"

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "mediaconverter/sample_records.h"
#include "mediaconverter/trace_control.h"

// Copies the NAL bytes, so a stored unit does not depend on the caller's buffer after the return.
// A call with wrong arguments also returns 0: it leaves no entry in nals and shows only in
// badArguments.
int RecordingSink::OnOutputData(uint32_t output, uint32_t format, uint32_t width, uint32_t height, uint32_t keyFrame,
                                uint32_t timestamp, uint32_t nalIndex, const uint8_t* nal, uint32_t length,
                                uint32_t flags) {
    if (output != 0 || format != FORMAT_H264 || !nal || length == 0) {
        ++badArguments;
        return 0;
    }
    OutputNal unit;
    unit.bytes.assign(nal, nal + length);
    unit.width = width;
    unit.height = height;
    unit.keyFrame = keyFrame;
    unit.timestamp = timestamp;
    unit.nalIndex = nalIndex;
    unit.flags = flags;
    // Ties the unit to the transcoder call in progress. On a new sink, the first pushRaw raises
    // the counter to 1 before PushInput and to 2 after it, so a unit stamped 2 arrived late.
    unit.call = call;
    nals.push_back(std::move(unit));
    return 0;
}

// Starts with one open, empty unit; a flagged NAL closes the current unit and opens the next.
// Three NALs with the flag on the second and third give sizes 2, 1 and 0, and the final pop leaves
// two units. NALs after the last flag are dropped by that pop, and an empty sink gives no units.
std::vector<std::vector<OutputNal>> RecordingSink::accessUnits() const {
    std::vector<std::vector<OutputNal>> units(1);
    for (const OutputNal& nal : nals) {
        units.back().push_back(nal);
        if (nal.flags & OUTPUT_END_OF_ACCESS_UNIT) units.emplace_back();
    }
    units.pop_back();  // empty unless the last unit lacked its flag
    return units;
}

// Puts a four-byte start code before each unit. The stored bytes must therefore begin at the NAL
// header, which is also where OutputNal::type() reads.
std::vector<uint8_t> RecordingSink::annexB() const {
    std::vector<uint8_t> stream;
    for (const OutputNal& unit : nals) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), unit.bytes.begin(), unit.bytes.end());
    }
    return stream;
}

TestTranscoder::TestTranscoder() {
    ZelCreateTranscoderEngine(&engine_);
    if (engine_) engine_->CreateTranscoder(&transcoder_);
}

// The transcoder goes before the engine that created it. The null checks cover a constructor that
// got only part of the way.
TestTranscoder::~TestTranscoder() {
    if (transcoder_) transcoder_->Dispose();
    if (engine_) engine_->Dispose();
}

TranscoderSettings makeSettings(int width, int height, int layers, int quality) {
    // Value-initialisation zeroes the whole block, which keeps the reserved bytes at 0 as the
    // structure demands.
    TranscoderSettings settings{};
    settings.outputCount = 1;
    settings.outputFormat = FORMAT_H264;
    settings.width = width;
    settings.height = height;
    settings.frameRate = 30.0f;
    settings.maxQuantizer = 51;
    settings.profileIdc = 66;
    settings.levelIdc = 31;
    // At 30 pictures a second this allows ten seconds between IDR pictures.
    settings.keyFrameInterval = 300;
    settings.rateControlMode = 1;
    settings.quality = quality;
    settings.renderOutputCount = 1;
    settings.layerCount = layers;
    settings.layoutStyle = 3;
    // The casts cut off fractions: a height of 48 gives 38 and 9, not 38.4 and 9.6. With one layer
    // both heights stay 0.
    if (layers == 2) {
        settings.mainHeight = static_cast<int32_t>(height * 0.8f);
        settings.companionHeight = static_cast<int32_t>(height * 0.2f);
    }
    return settings;
}

int pushRaw(IZelTranscoder* transcoder, RecordingSink& sink, int input, int format, int width, int height,
            uint32_t timestamp, const std::vector<uint8_t>& picture) {
    InputFrameDesc desc{format, width, height, 0, timestamp, 0};
    ++sink.call;
    const int result =
        transcoder->PushInput(input, &desc, picture.data(), static_cast<uint32_t>(picture.size()), INPUT_RAW_PICTURE);
    ++sink.call;
    return result;
}

// Errors are not reported separately: a decoder that cannot be opened, or data it rejects, shows
// as missing pictures. Callers should check the count before using an element.
std::vector<AvFramePtr> decodeH264(const std::vector<uint8_t>& annexB) {
    std::vector<AvFramePtr> pictures;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AvCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_open2(context.get(), codec, nullptr) < 0) return pictures;
    std::vector<uint8_t> padded(annexB);
    // libavcodec may read a little past the end of its input, so zeroed padding must follow. It is
    // not counted in left below.
    padded.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AvPacketPtr unit(av_packet_alloc());
    auto drain = [&] {
        // One packet may yield no picture or several. A negative result, whether more input is
        // needed or the stream has ended, stops the loop. Each round allocates a new frame because
        // the vector takes ownership of the filled one.
        for (;;) {
            AvFramePtr picture(av_frame_alloc());
            if (avcodec_receive_frame(context.get(), picture.get()) < 0) break;
            pictures.push_back(std::move(picture));
        }
    };
    // The parser cuts the stream into access units, as a demuxer would.
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    const uint8_t* data = padded.data();
    int left = static_cast<int>(annexB.size());
    // The parser recognises the end of a unit by the start of the next, so it still holds the last
    // one when the data runs out. One extra round with null input makes it release that unit;
    // without it the final picture would be lost.
    for (bool flushing = false;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, context.get(), &out, &outSize, flushing ? nullptr : data,
                                          flushing ? 0 : left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (!flushing) {
            data += used;
            left -= used;
        }
        if (outSize > 0) {
            // The packet only borrows these bytes, which belong to the parser or to padded, so
            // both must stay alive until the packet is sent.
            unit->data = out;
            unit->size = outSize;
            avcodec_send_packet(context.get(), unit.get());
            drain();
        }
        if (flushing) break;
        if (left <= 0) flushing = true;
    }
    av_parser_close(parser);
    // A null packet switches the decoder to draining, which releases pictures it was still holding
    // back.
    avcodec_send_packet(context.get(), nullptr);
    drain();
    return pictures;
}

// White gives Y = 16 + 219 = 235 with U and V at 128; red gives about 81.5, 90.2 and 240. Results
// stay unrounded so that comparisons carry no extra error.
Yuv yuvFromRgb(const Rgb& c) {
    return {16.0 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0,
            128.0 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0,
            128.0 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0};
}

// Rows are stepped by linesize, which may exceed the picture width. An 8x32 rectangle averages 256
// luma samples and 4x16 = 64 samples per chroma plane, hence the division by 4. The rectangle must
// lie inside the frame and must not be empty, as neither is checked.
Yuv meanYuv(const AVFrame& frame, int x, int y, int width, int height) {
    double sums[3] = {0, 0, 0};
    for (int row = y; row < y + height; ++row)
        for (int col = x; col < x + width; ++col) sums[0] += frame.data[0][row * frame.linesize[0] + col];
    for (int plane = 1; plane <= 2; ++plane)
        for (int row = y / 2; row < (y + height) / 2; ++row)
            for (int col = x / 2; col < (x + width) / 2; ++col)
                sums[plane] += frame.data[plane][row * frame.linesize[plane] + col];
    const double luma = double(width) * height, chroma = luma / 4;
    return {sums[0] / luma, sums[1] / chroma, sums[2] / chroma};
}

namespace {

// Limits the value before the cast, since converting an out-of-range double to a byte is
// undefined. Values in range round to nearest: 146.214 becomes 146.
uint8_t clampByte(double value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value + 0.5); }

struct YuvBytes {
    uint8_t y, u, v;
};

YuvBytes yuvBytesAt(const std::function<Rgb(int, int)>& colourAt, int x, int y) {
    const Yuv yuv = yuvFromRgb(colourAt(x, y));
    return {clampByte(yuv.y), clampByte(yuv.u), clampByte(yuv.v)};
}

}  // namespace

// The helpers below append to one buffer, so the order of calls in each case is the order of
// planes in memory. Chroma sizes round up: 45x33 has 23x17 chroma, and I420 then takes 1485 + 2 *
// 391 = 2267 bytes. colourAt is called repeatedly for the same pixel and must answer the same each
// time.
std::vector<uint8_t> makeRawPicture(int format, int w, int h, const std::function<Rgb(int, int)>& colourAt) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> out;
    auto lumaPlane = [&] {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.push_back(yuvBytesAt(colourAt, x, y).y);
    };
    // Chroma of a plane subsampled by sx, sy, taken at the top-left pixel of each block.
    auto chromaPlane = [&](int sx, int sy, bool u) {
        // Sampling the top-left pixel stays inside the picture at odd sizes: for width 45 the last
        // column is 22, which reads pixel 44.
        for (int y = 0; y < (sy == 2 ? ch : h); ++y)
            for (int x = 0; x < (sx == 2 ? cw : w); ++x) {
                const YuvBytes c = yuvBytesAt(colourAt, x * sx, y * sy);
                out.push_back(u ? c.u : c.v);
            }
    };
    auto interleavedChroma = [&](int sy, bool uFirst) {
        for (int y = 0; y < (sy == 2 ? ch : h); ++y)
            for (int x = 0; x < cw; ++x) {
                const YuvBytes c = yuvBytesAt(colourAt, x * 2, y * sy);
                out.push_back(uFirst ? c.u : c.v);
                out.push_back(uFirst ? c.v : c.u);
            }
    };
    // order: positions of Y0, U, Y1, V within each 4-byte macropixel.
    auto packed422 = [&](int y0, int u, int y1, int v) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < cw; ++x) {
                const YuvBytes a = yuvBytesAt(colourAt, 2 * x, y);
                // At an odd width the last macropixel has no second pixel, so the first is
                // repeated: width 45 ends with pixel 44 twice and has rows of 23 * 4 = 92 bytes.
                // Chroma comes from the first pixel alone.
                const YuvBytes b = yuvBytesAt(colourAt, 2 * x + 1 < w ? 2 * x + 1 : 2 * x, y);
                uint8_t bytes[4];
                bytes[y0] = a.y;
                bytes[u] = a.u;
                bytes[y1] = b.y;
                bytes[v] = a.v;
                out.insert(out.end(), bytes, bytes + 4);
            }
    };
    // order: a string of 'R', 'G', 'B', 'A' (opaque) and '0' (unused).
    auto packedRgb = [&](const char* order) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Rgb c = colourAt(x, y);
                for (const char* p = order; *p; ++p)
                    out.push_back(*p == 'R' ? c.r : *p == 'G' ? c.g : *p == 'B' ? c.b : *p == 'A' ? 255 : 0);
            }
    };
    switch (format) {
        case RAW_FORMAT_I420:
            lumaPlane();
            chromaPlane(2, 2, true);
            chromaPlane(2, 2, false);
            break;
        case RAW_FORMAT_YV12:
            lumaPlane();
            chromaPlane(2, 2, false);
            chromaPlane(2, 2, true);
            break;
        case RAW_FORMAT_NV12:
            lumaPlane();
            interleavedChroma(2, true);
            break;
        case RAW_FORMAT_NV21:
            lumaPlane();
            interleavedChroma(2, false);
            break;
        case RAW_FORMAT_YUY2:
            packed422(0, 1, 2, 3);
            break;
        case RAW_FORMAT_UYVY:
            // Puts U at byte 0, the first Y at 1, V at 2 and the second Y at 3.
            packed422(1, 0, 3, 2);
            break;
        case RAW_FORMAT_YVYU:
            packed422(0, 3, 2, 1);
            break;
        case RAW_FORMAT_RGB24:
            packedRgb("RGB");
            break;
        case RAW_FORMAT_BGR24:
            packedRgb("BGR");
            break;
        case RAW_FORMAT_RGBA:
            packedRgb("RGBA");
            break;
        case RAW_FORMAT_BGRA:
            packedRgb("BGRA");
            break;
        case RAW_FORMAT_ARGB:
            packedRgb("ARGB");
            break;
        case RAW_FORMAT_BGR0:
            packedRgb("BGR0");
            break;
        case RAW_FORMAT_ABGR:
            packedRgb("ABGR");
            break;
        case RAW_FORMAT_RGB0:
            packedRgb("RGB0");
            break;
        case RAW_FORMAT_RGB565:
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Rgb c = colourAt(x, y);
                    // Keeps the top 5, 6 and 5 bits of red, green and blue. Yellow (255, 255, 0)
                    // becomes 0xFFE0, stored low byte first as E0 FF.
                    const uint16_t word = static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
                    out.push_back(static_cast<uint8_t>(word & 0xff));
                    out.push_back(static_cast<uint8_t>(word >> 8));
                }
            break;
        case RAW_FORMAT_GRAY8:
            // Gray is limited-range luma too, so white is stored as 235, not 255.
            lumaPlane();
            break;
        case RAW_FORMAT_I422:
            lumaPlane();
            // Only the width is halved here: 45x33 gives chroma planes of 23x33.
            chromaPlane(2, 1, true);
            chromaPlane(2, 1, false);
            break;
        case RAW_FORMAT_I444:
            lumaPlane();
            chromaPlane(1, 1, true);
            chromaPlane(1, 1, false);
            break;
        case RAW_FORMAT_NV16:
            lumaPlane();
            interleavedChroma(1, true);
            break;
        default:
            out.clear();  // no such layout: an empty picture, refused by any size check
    }
    return out;
}

std::vector<uint8_t> solidI420(int width, int height, const Rgb& rgb) {
    return makeRawPicture(RAW_FORMAT_I420, width, height, [&](int, int) { return rgb; });
}

// If the pipe cannot be opened, the result keeps its status of -1 and its output stays empty.
CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // Closing waits for the command, so the output is read to its end first; otherwise a command
    // with much to print could block on a full pipe. An end by signal is reported as -1.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// mkdtemp rewrites the X characters in place, so the pattern must be a writable array. If it
// fails, the shared /tmp itself is returned. Nothing here removes the directory.
std::string makeTempDir() {
    char pattern[] = "/tmp/transcoder_test_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "/tmp";
}

// Replaces an existing file. A failed open makes the write do nothing and the result false.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The old mask is saved before the body changes it. The sink receives this object's address as its
// context, so the object must stay where it is while it collects.
TraceCapture::TraceCapture(int mask) : previousMask_(get_external_trace_mask()) {
    set_util_adapter_trace_sink(
        [](void* ctx, int level, const char* module, const char* text, int length) {
            // The text is taken by its given length, without relying on a terminating zero.
            static_cast<TraceCapture*>(ctx)->lines.push_back(
                {level, module ? module : "", std::string(text, static_cast<size_t>(length))});
        },
        this);
    set_external_trace_mask(mask);
}

// Detaches the sink first, so that no later line is sent to a destroyed object. It sets no sink
// rather than an earlier one, so captures must not overlap: the end of one stops the other.
TraceCapture::~TraceCapture() {
    set_util_adapter_trace_sink(nullptr, nullptr);
    set_external_trace_mask(previousMask_);
}

// Returns copies in order of arrival. The search is case-sensitive, and an empty fragment matches
// each line.
std::vector<TraceCapture::Line> TraceCapture::matching(const std::string& fragment) const {
    std::vector<Line> found;
    for (const Line& line : lines)
        if (line.text.find(fragment) != std::string::npos) found.push_back(line);
    return found;
}
