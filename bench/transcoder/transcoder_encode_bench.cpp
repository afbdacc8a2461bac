// Side by side with FFmpeg's libx264 at the same preset, profile, level, quality and size, on the
// same 1280x720 I420 pictures, in one run:
//   1. raw pictures encoded (recording), against `ffmpeg -f rawvideo ... -c:v libx264`;
//   2. that H.264 stream decoded, rendered and encoded again (conversion), against
//      `ffmpeg -i stream.h264 -c:v libx264`.
// Speed in pictures per second of wall time, CPU per picture, bit rate, and PSNR and SSIM against
// the source pictures. With --presets: the engine's encoder at each x264 preset, the measurement
// behind H264Encoder::kPreset.
//
// One core each: the whole benchmark, ffmpeg included, runs on one core (the engine then starts
// no encoder threads of its own). Both sides read their input from a file and write their output
// to one inside the timed part, as ffmpeg does; the engine's side splits the Annex-B input itself.
// Each comparison prints a COMPARE line for bench/compare.sh.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compare_row.h"
#include "h264_encoder.h"
#include "mediaconverter/sample_records.h"
#include "transcoder_test_support.h"
#include "zel_transcoder.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3 / 2;

struct Options {
    int frames = 300;
    bool noise = false;  // camera-like grain on top of the test pattern
    bool presets = false;
    int rounds = 3;  // each side runs this often, alternately; the run of median wall time counts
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

// who: RUSAGE_SELF for work in this process, RUSAGE_CHILDREN for a command it waits for.
template <class F>
Measure measure(int who, F&& work) {
    const double cpu0 = cpuSeconds(who);
    const auto wall0 = std::chrono::steady_clock::now();
    work();
    const auto wall1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(wall1 - wall0).count(), cpuSeconds(who) - cpu0};
}

// A PSNR or SSIM figure of a stream against the source, the n-th picture against the n-th: the
// stream is decoded to raw pictures first, so that no timestamp shifts one side against the other.
double compare(const std::string& filter, const char* key, const std::string& stream, const std::string& source) {
    const std::string raw = " -f rawvideo -pix_fmt yuv420p -s 1280x720 ";
    const std::string out = runCommand("ffmpeg -nostdin -v error -i " + stream + raw + "- | ffmpeg -nostdin -v info" +
                                       raw + "-i -" + raw + "-i " + source + " -lavfi " + filter + " -f null -")
                                .output;
    const size_t at = out.find(key);
    return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + std::strlen(key));
}

// Prints one side's figures; its SSIM.
double report(const char* name, const Options& options, const Measure& m, const std::string& stream,
              const std::string& source) {
    const double kbps = static_cast<double>(readFile(stream).size()) * 8.0 / 1000.0 / (options.frames / 30.0);
    const double ssim = compare("ssim", "All:", stream, source);
    std::printf("%-22s %7.1f pictures/s %7.2f ms CPU/picture %6.0f kbit/s  PSNR %6.2f dB  SSIM %.5f\n", name,
                options.frames / m.wallSeconds, 1000.0 * m.cpuSeconds / options.frames, kbps,
                compare("psnr", "average:", stream, source), ssim);
    return ssim;
}

// Writes the sink's NAL units as an Annex-B file.
void writeAnnexB(const std::string& path, const RecordingSink& sink) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    for (const OutputNal& nal : sink.nals) {
        std::fwrite(kStart, 1, 4, file);
        std::fwrite(nal.bytes.data(), 1, nal.bytes.size(), file);
    }
    std::fclose(file);
}

// Splits an Annex-B stream of single-slice pictures into access units of NAL units (each
// without its start code), the parameter sets with the picture they precede.
std::vector<std::vector<std::pair<const uint8_t*, size_t>>> splitAnnexB(const std::vector<uint8_t>& b) {
    std::vector<std::vector<std::pair<const uint8_t*, size_t>>> units(1);
    auto nextStart = [&](size_t from) {
        for (size_t k = from; k + 3 <= b.size(); ++k)
            if (b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1) return k;
        return b.size();
    };
    for (size_t i = nextStart(0); i < b.size();) {
        const size_t begin = i + 3;
        size_t end = nextStart(begin);
        i = end;
        while (end > begin && b[end - 1] == 0) --end;
        if (end == begin) continue;
        units.back().emplace_back(b.data() + begin, end - begin);
        const int type = b[begin] & 0x1f;
        if (type == 1 || type == 5) units.emplace_back();
    }
    units.pop_back();
    return units;
}

// What a camera recording (layers 1) or a conversion (layers 2) configures.
TranscoderSettings benchSettings(int layers) {
    TranscoderSettings settings = makeSettings(kWidth, kHeight, layers, 28);
    settings.keyFrameInterval = layers == 1 ? 300 : 30;
    return settings;
}

std::string ffmpegEncoder(int keyint) {
    return std::string(" -c:v libx264 -preset ") + H264Encoder::kPreset +
           " -tune zerolatency -profile:v baseline -level 3.1 -crf 28 -qmax 51 -g " + std::to_string(keyint) +
           " -threads 1 -f h264 ";
}

Measure median(std::vector<Measure> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Measure& a, const Measure& b) { return a.wallSeconds < b.wallSeconds; });
    return runs[runs.size() / 2];
}

// Runs both sides of one comparison in alternation (the machines are shared and noisy), keeps the
// run of median wall time of each, and prints them.
void compareWith(const char* title, const Options& options, const std::function<Measure()>& runOurs,
                 const std::string& oursPath, const std::string& command, const std::string& theirsPath,
                 const std::string& source) {
    std::vector<Measure> ourRuns, theirRuns;
    for (int round = 0; round < options.rounds; ++round) {
        ourRuns.push_back(runOurs());
        theirRuns.push_back(measure(RUSAGE_CHILDREN, [&] {
            const CommandResult result = runCommand(command);
            if (result.status != 0)
                std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", command.c_str(), result.output.c_str());
        }));
    }
    const Measure ours = median(ourRuns), theirs = median(theirRuns);
    std::printf("%s (median of %d runs each, one core each):\n", title, options.rounds);
    const double ourSsim = report("  transcoder engine", options, ours, oursPath, source);
    const double theirSsim = report("  ffmpeg", options, theirs, theirsPath, source);
    const double ratio = theirs.wallSeconds / ours.wallSeconds;
    std::printf("  speed ratio engine/ffmpeg (wall): %.2f\n  ffmpeg command: %s\n", ratio, command.c_str());
    char job[160], a[64], b[64], r[64], q[96];
    std::snprintf(job, sizeof job, "%s, %d pictures 1280x720, one core each", title, options.frames);
    std::snprintf(a, sizeof a, "%.0f pictures/s", options.frames / ours.wallSeconds);
    std::snprintf(b, sizeof b, "%.0f pictures/s", options.frames / theirs.wallSeconds);
    std::snprintf(r, sizeof r, "%.2fx faster", ratio);
    std::snprintf(q, sizeof q, "none (SSIM %.4f vs %.4f)", ourSsim, theirSsim);
    PrintCompareRow(job, a, b, r, q, "-");
}

int compareWithFfmpeg(const Options& options, const std::string& source) {
    std::printf("%d pictures 1280x720 I420 (%s), preset %s, Baseline 3.1, CRF 28, one thread each\n", options.frames,
                options.noise ? "testsrc2 + grain" : "testsrc2", H264Encoder::kPreset);

    // 1. Raw pictures, as a recording encodes them.
    RecordingSink encoded;
    const std::string oursPath = options.dir + "/engine.h264", ffmpegPath = options.dir + "/ffmpeg.h264";
    auto encodeRaw = [&]() -> Measure {
        encoded.clear();
        TestTranscoder transcoder;
        const TranscoderSettings settings = benchSettings(1);
        if (!transcoder.get() || transcoder->Configure(&settings, &encoded) != TRANSCODER_OK) return {};
        return measure(RUSAGE_SELF, [&] {
            FILE* in = std::fopen(source.c_str(), "rb");
            if (!in) return;
            std::vector<uint8_t> picture(kFrameBytes);
            for (int i = 0; i < options.frames && std::fread(picture.data(), 1, kFrameBytes, in) == kFrameBytes; ++i) {
                InputFrameDesc desc{RAW_FORMAT_I420, kWidth, kHeight, 0, static_cast<uint32_t>(i * 33), 0};
                transcoder->PushInput(0, &desc, picture.data(), kFrameBytes, INPUT_RAW_PICTURE);
            }
            std::fclose(in);
            writeAnnexB(oursPath, encoded);
        });
    };
    const std::string encodeCommand = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " +
                                      source + ffmpegEncoder(300) + ffmpegPath;
    compareWith("raw pictures encoded", options, encodeRaw, oursPath, encodeCommand, ffmpegPath, source);

    // 2. The engine's stream decoded, rendered and encoded again, as a conversion does, NAL unit
    // by NAL unit with the sample end on the last.
    const std::string oursConverted = options.dir + "/engine_converted.h264";
    const std::string ffmpegConverted = options.dir + "/ffmpeg_converted.h264";
    auto convert = [&]() -> Measure {
        RecordingSink converted;
        TestTranscoder transcoder;
        const TranscoderSettings settings = benchSettings(2);
        if (!transcoder.get() || transcoder->Configure(&settings, &converted) != TRANSCODER_OK) return {};
        const OutputLayout layout{0, kTranscoderNoInput};
        const InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
        return measure(RUSAGE_SELF, [&] {
            const std::vector<uint8_t> stream = readFile(oursPath);
            const auto units = splitAnnexB(stream);
            for (size_t i = 0; i < units.size(); ++i) {
                for (size_t k = 0; k < units[i].size(); ++k)
                    transcoder->PushInput(0, &desc, units[i][k].first, static_cast<uint32_t>(units[i][k].second),
                                          k + 1 == units[i].size() ? INPUT_END_OF_SAMPLE : 0);
                transcoder->RenderOutput(static_cast<uint32_t>(i * 33 + 33), &layout, RENDER_MAIN_ONLY);
            }
            writeAnnexB(oursConverted, converted);
        });
    };
    const std::string convertCommand =
        "ffmpeg -nostdin -v error -y -threads 1 -i " + oursPath + ffmpegEncoder(30) + ffmpegConverted;
    compareWith("that stream decoded and encoded again", options, convert, oursConverted, convertCommand,
                ffmpegConverted, source);
    return 0;
}

int comparePresets(const Options& options, const std::vector<uint8_t>& pictures, const std::string& source) {
    std::printf("%d pictures 1280x720 I420 (%s), Baseline 3.1, CRF 28, zero latency, one thread\n", options.frames,
                options.noise ? "testsrc2 + grain" : "testsrc2");
    for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"}) {
        H264Encoder encoder;
        if (!encoder.open(benchSettings(1), kWidth, kHeight, preset)) return 1;
        std::vector<uint8_t> stream;
        const Measure m = measure(RUSAGE_SELF, [&] {
            for (int i = 0; i < options.frames; ++i) {
                const uint8_t* base = pictures.data() + kFrameBytes * i;
                const uint8_t* planes[3] = {base, base + kWidth * kHeight, base + kWidth * kHeight * 5 / 4};
                const int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
                EncodedAccessUnit unit;
                if (!encoder.encode(planes, strides, 0, false, &unit)) return;
                for (int k = 0; k < unit.count; ++k) {
                    stream.insert(stream.end(), {0, 0, 0, 1});
                    stream.insert(stream.end(), unit.nals[k].p_payload + 4,
                                  unit.nals[k].p_payload + unit.nals[k].i_payload);
                }
            }
        });
        const std::string path = options.dir + "/preset_" + preset + ".h264";
        writeFile(path, stream);
        report(preset, options, m, path, source);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
            options.frames = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--noise")) {
            options.noise = true;
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--presets")) {
            options.presets = true;
        } else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
            options.dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--rounds N] [--noise] [--presets] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    if (options.frames < 1) options.frames = 1;
    // One core for everything, ffmpeg included: the core this process was started on.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
    runCommand("mkdir -p " + options.dir);
    const std::string source = options.dir + (options.noise ? "/source_grain.yuv" : "/source.yuv");
    const CommandResult made = runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 " +
                                          std::string(options.noise ? "-vf noise=alls=6:allf=t " : "") + "-frames:v " +
                                          std::to_string(options.frames) + " -pix_fmt yuv420p -f rawvideo " + source);
    const std::vector<uint8_t> pictures = readFile(source);
    if (pictures.size() != kFrameBytes * options.frames) {
        std::fprintf(stderr, "could not make the source pictures: %s\n", made.output.c_str());
        return 1;
    }
    return options.presets ? comparePresets(options, pictures, source) : compareWithFfmpeg(options, source);
}
