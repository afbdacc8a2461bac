// Encodes the same 1280x720 I420 pictures with the transcoder engine and with FFmpeg's libx264 at
// the same preset, profile, level, quality and size, in one run, and prints speed, CPU per
// picture, bit rate and PSNR of both. With --presets it measures the engine's encoder at each
// x264 preset instead, the measurement behind H264Encoder::kPreset.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "h264_encoder.h"
#include "mediaconverter/sample_records.h"
#include "zel_transcoder.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3 / 2;

struct Options {
    int frames = 300;
    bool noise = false;  // camera-like grain on top of the test pattern
    bool presets = false;
    std::string dir = "/tmp/transcoder_encode_bench";
};

struct Measure {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class F>
Measure measure(int who, F&& work) {
    const double cpu0 = cpuSeconds(who);
    const auto wall0 = std::chrono::steady_clock::now();
    work();
    const auto wall1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(wall1 - wall0).count(), cpuSeconds(who) - cpu0};
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// PSNR of an H.264 stream against the source, the n-th picture against the n-th: the stream is
// decoded to raw pictures first, so that no timestamp can shift one side against the other.
double psnr(const std::string& stream, const std::string& source) {
    const std::string raw = " -f rawvideo -pix_fmt yuv420p -s 1280x720 ";
    const std::string out = run("ffmpeg -nostdin -v error -i " + stream + raw + "- | ffmpeg -nostdin -v info" + raw +
                                "-i -" + raw + "-i " + source + " -lavfi psnr -f null -");
    const size_t at = out.find("average:");
    return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 8);
}

long fileSize(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? static_cast<long>(file.tellg()) : 0;
}

TranscoderSettings recordingSettings() {
    // What a camera recording configures.
    TranscoderSettings settings{};
    settings.outputCount = 1;
    settings.outputFormat = FORMAT_H264;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.frameRate = 30.0f;
    settings.maxQuantizer = 51;
    settings.profileIdc = 66;
    settings.levelIdc = 31;
    settings.keyFrameInterval = 300;
    settings.rateControlMode = 1;
    settings.quality = 28;
    settings.renderOutputCount = 1;
    settings.layerCount = 1;
    settings.layoutStyle = 3;
    return settings;
}

// Collects the output as an Annex-B stream, copying every unit as the recorder does.
class StreamSink : public ostrel::IZelTranscoderSink {
public:
    int OnOutputData(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t* nal,
                     uint32_t length, uint32_t) override {
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        stream.insert(stream.end(), kStart, kStart + 4);
        stream.insert(stream.end(), nal, nal + length);
        return 0;
    }
    int OnTranscoderEvent(uint32_t) override { return 0; }
    std::vector<uint8_t> stream;
};

void report(const char* name, const Options& options, const Measure& m, const std::string& stream,
            const std::string& source) {
    const double kbps = fileSize(stream) * 8.0 / 1000.0 / (options.frames / 30.0);
    std::printf("%-28s %8.1f pictures/s %8.2f ms CPU/picture %8.0f kbit/s  PSNR %6.2f dB\n", name,
                options.frames / m.wallSeconds, 1000.0 * m.cpuSeconds / options.frames, kbps, psnr(stream, source));
}

bool writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

int compareWithFfmpeg(const Options& options, const std::vector<uint8_t>& pictures, const std::string& source) {
    IZelTranscoderEngine* engine = nullptr;
    ZelCreateTranscoderEngine(&engine);
    IZelTranscoder* transcoder = nullptr;
    if (engine) engine->CreateTranscoder(&transcoder);
    if (!transcoder) return 1;
    StreamSink sink;
    sink.stream.reserve(64u << 20);
    const TranscoderSettings settings = recordingSettings();
    if (transcoder->Configure(&settings, &sink) != TRANSCODER_OK) return 1;
    const Measure ours = measure(RUSAGE_SELF, [&] {
        for (int i = 0; i < options.frames; ++i) {
            InputFrameDesc desc{RAW_FORMAT_I420, kWidth, kHeight, 0, static_cast<uint32_t>(i * 33), 0};
            transcoder->PushInput(0, &desc, pictures.data() + kFrameBytes * i, kFrameBytes, INPUT_RAW_PICTURE);
        }
    });
    transcoder->Dispose();
    engine->Dispose();
    const std::string oursPath = options.dir + "/engine.h264";
    writeAll(oursPath, sink.stream);

    const std::string ffmpegPath = options.dir + "/ffmpeg.h264";
    const std::string command = std::string("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i ") +
                                source + " -c:v libx264 -preset " + H264Encoder::kPreset +
                                " -tune zerolatency -profile:v baseline -level 3.1 -crf 28 -qmax 51 -g 300 -threads 1 "
                                "-f h264 " + ffmpegPath;
    const Measure theirs = measure(RUSAGE_CHILDREN, [&] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
    });

    std::printf("%d pictures 1280x720 I420 (%s), preset %s, Baseline 3.1, CRF 28, one thread each\n", options.frames,
                options.noise ? "testsrc2 + grain" : "testsrc2", H264Encoder::kPreset);
    report("transcoder engine", options, ours, oursPath, source);
    report("ffmpeg -c:v libx264", options, theirs, ffmpegPath, source);
    std::printf("speed ratio (engine / ffmpeg, wall): %.2f\n", theirs.wallSeconds / ours.wallSeconds);
    std::printf("ffmpeg: %s\n", command.c_str());
    return 0;
}

int comparePresets(const Options& options, const std::vector<uint8_t>& pictures, const std::string& source) {
    std::printf("%d pictures 1280x720 I420 (%s), Baseline 3.1, CRF 28, zero latency, one thread\n", options.frames,
                options.noise ? "testsrc2 + grain" : "testsrc2");
    for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"}) {
        H264Encoder encoder;
        if (!encoder.open(recordingSettings(), kWidth, kHeight, preset)) return 1;
        std::vector<uint8_t> stream;
        const Measure m = measure(RUSAGE_SELF, [&] {
            for (int i = 0; i < options.frames; ++i) {
                const uint8_t* base = pictures.data() + kFrameBytes * i;
                const uint8_t* planes[3] = {base, base + kWidth * kHeight, base + kWidth * kHeight * 5 / 4};
                const int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
                EncodedAccessUnit unit;
                if (!encoder.encode(planes, strides, false, &unit)) return;
                for (int k = 0; k < unit.count; ++k) {
                    stream.insert(stream.end(), {0, 0, 0, 1});
                    stream.insert(stream.end(), unit.nals[k].p_payload + 4, unit.nals[k].p_payload + unit.nals[k].i_payload);
                }
            }
        });
        const std::string path = options.dir + "/preset_" + preset + ".h264";
        writeAll(path, stream);
        report(preset, options, m, path, source);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) options.frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--noise")) options.noise = true;
        else if (!std::strcmp(argv[i], "--presets")) options.presets = true;
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) options.dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--frames N] [--noise] [--presets] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    if (options.frames < 1) options.frames = 1;
    run("mkdir -p " + options.dir);
    const std::string source = options.dir + (options.noise ? "/source_grain.yuv" : "/source.yuv");
    const std::string made = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 " +
                                 std::string(options.noise ? "-vf noise=alls=6:allf=t " : "") + "-frames:v " +
                                 std::to_string(options.frames) + " -pix_fmt yuv420p -f rawvideo " + source);
    std::ifstream file(source, std::ios::binary);
    std::vector<uint8_t> pictures((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (pictures.size() != kFrameBytes * options.frames) {
        std::fprintf(stderr, "could not make the source pictures: %s\n", made.c_str());
        return 1;
    }
    return options.presets ? comparePresets(options, pictures, source) : compareWithFfmpeg(options, pictures, source);
}
