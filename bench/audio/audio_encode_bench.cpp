// Mixing three inputs and encoding AAC at 96 kbit/s, next to ffmpeg on the same PCM.
//
//   audio_encode_bench [seconds=60] [repeats=3]
//
// Builds `seconds` of speech on three 48 kHz mono inputs (espeak-ng, sox), then reports
// CPU seconds (median of `repeats`, the sides taking turns) and real-time factors for:
//   encode  - the mix, already made, through CMediaAudioConverterWin in 20 ms frames
//             vs ffmpeg -c:a aac -b:a 96k on the same mix (its default coder, and the fast
//             coder that CMediaAudioConverterWin uses)
//   mix+enc - the three inputs through CAudioMixQueue and CMediaAudioConverterWin
//             vs ffmpeg amix=inputs=3 and its AAC encoder at 96 kbit/s (default and fast coder)
//   record  - the whole recorder: Open, PutAudioSample of the three inputs in 20 ms frames
//             as fast as they go in, Close, into an MP4 file (CPU of every thread of ours)
//             vs ffmpeg amix=inputs=3 and AAC at 96 kbit/s into an MP4 file (default and fast coder)
// and, per AAC coder, speed and the signal-to-noise ratio of the decoded mix. Prints COMPARE lines
// for bench/compare.sh.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aac_encoder_transform.h"
#include "audio_mix_queue.h"
#include "compare_row.h"
#include "media_audio_converter.h"
#include "media_converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace vyr;

// Times the library inside this process and ffmpeg as a child process, so the two CPU counts stay
// apart: SelfCpu for ours, ChildrenCpu for ffmpeg. main makes three voices, mixes them once, and
// keeps that mix as floats for EncodeMix and as 16-bit PCM on disk for ffmpeg. Each repeat then
// runs every contender once, and the medians become the report and the COMPARE rows. CompareCoder
// runs last, on the same 16-bit mix, and adds a decode to measure quality. The functions that feed
// the library walk the PCM in steps of kFrame.
constexpr uint32_t kRate = 48000;
// 960 samples at 48000 Hz last 20 ms. The timestamp step of 20 below and the 48000 written in the
// sox and ffmpeg commands depend on these two values, so change them together.
constexpr uint32_t kFrame = 960;

// User plus system time of all threads of this process, so work done on a worker thread counts
// too. Child processes are not in it.
double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts only children that have ended and been waited for. std::system waits for its shell, so
// the difference around one call is the cost of that run, shell included.
double ChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whole samples only: a file of 5 bytes gives 2 samples. A file that cannot be opened gives an
// empty vector.
std::vector<int16_t> ReadRaw(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// Writes samples in the host's byte order with no header, while ffmpeg is told s16le, so a
// little-endian host is assumed.
void WriteRaw(const std::string& path, const std::vector<int16_t>& pcm) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
}

// `seconds` of one voice: a phrase spoken over and over.
std::vector<int16_t> Speech(const std::string& dir, const std::string& text, const std::string& voice, size_t samples) {
    // Each call overwrites the same two files. That works because the phrase is read into memory
    // before the function returns and the calls run one after another.
    const std::string wav = dir + "/voice.wav", raw = dir + "/voice.raw";
    // The text goes between single quotes in a shell command, so it must not contain an
    // apostrophe. sox converts to the rate and sample format that the rest of the program assumes
    // and halves the amplitude.
    const std::string command = "espeak-ng -v " + voice + " -w " + wav + " '" + text + "' && sox " + wav +
                                " -r 48000 -c 1 -b 16 -e signed-integer -t raw " + raw + " vol 0.5";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "cannot run: %s\n", command.c_str());
        std::exit(1);
    }
    const std::vector<int16_t> phrase = ReadRaw(raw);
    std::vector<int16_t> out(samples);
    // Wraps around at the end of the phrase: with a phrase of 100000 samples, out[100000] is
    // phrase[0] again. The last repetition is cut wherever the length runs out.
    for (size_t i = 0; i < samples; ++i) out[i] = phrase[i % phrase.size()];
    return out;
}

// Keeps only the byte count, so disk writes do not enter the encoding time and the bit rate can
// still be worked out.
struct NullWriter : IAudioFrameWriter {
    void WriteAudioFrame(const uint8_t*, uint32_t length, uint32_t) override { bytes += length; }
    size_t bytes = 0;
};

double EncodeMix(const std::vector<float>& mix, size_t* bytes) {
    // Declared before the converter, which holds its address, so that it is destroyed after it.
    NullWriter writer;
    CMediaAudioConverterWin converter(&writer);
    AudioSampleFormat format{};
    format.channels = 1;
    format.sampleRate = kRate;
    format.bitsPerSample = 16;
    const double start = SelfCpu();
    for (size_t at = 0; at + kFrame <= mix.size(); at += kFrame) converter.EncodeFrame(format, mix.data() + at, kFrame);
    // Close comes before both the byte count and the clock are read, so whatever it still encodes
    // or writes is included.
    converter.Close();
    *bytes = writer.bytes;
    return SelfCpu() - start;
}

// Feeds the three inputs under one timestamp per 20 ms step and encodes whenever the queue reports
// a finished mix. With mixOut set it also collects the mix; that copying falls inside the measured
// time, so the timed runs pass null.
double MixAndEncode(const std::vector<int16_t> (&inputs)[3], std::vector<float>* mixOut) {
    NullWriter writer;
    CMediaAudioConverterWin converter(&writer);
    int owner = 0;
    CAudioMixQueue queue(&owner);
    AudioSampleFormat format{};
    format.channels = 1;
    format.sampleRate = kRate;
    format.bitsPerSample = 16;
    uint32_t last = 0;
    const double start = SelfCpu();
    for (size_t at = 0, f = 0; at + kFrame <= inputs[0].size(); at += kFrame, ++f) {
        // Milliseconds, starting at 1000 so that the first timestamp is above the initial `last`
        // of 0. Step 3 gives 1060.
        const auto timestamp = static_cast<uint32_t>(1000 + f * 20);
        for (int i = 0; i < 3; ++i) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(inputs[i].data() + at);
            // The length is in bytes: 960 samples of 2 bytes are 1920.
            if (queue.audioMixProcess(timestamp, last, bytes, kFrame * 2, i, format)) {
                last = timestamp;
                converter.EncodeFrame(format, queue.MixOut(), queue.Samples());
                if (mixOut) mixOut->insert(mixOut->end(), queue.MixOut(), queue.MixOut() + queue.Samples());
            }
        }
    }
    converter.Close();
    return SelfCpu() - start;
}

// CPU of the whole process, worker thread included, for one recording of the three inputs.
double Record(const std::vector<int16_t> (&inputs)[3], const std::string& path) {
    CMediaConverter recorder(nullptr);
    AudioSampleFormat format{};
    format.channels = 1;
    format.sampleRate = kRate;
    format.bitsPerSample = 16;
    const double start = SelfCpu();
    recorder.Open(path.c_str(), 0);
    for (size_t at = 0, f = 0; at + kFrame <= inputs[0].size(); at += kFrame, ++f) {
        const auto timestamp = static_cast<uint32_t>(1000 + f * 20);
        for (int i = 0; i < 3; ++i) {
            recorder.PutAudioSample(timestamp, &format, reinterpret_cast<const uint8_t*>(inputs[i].data() + at),
                                    kFrame * 2, i);
        }
    }
    // Close drains the queue, so the work still waiting for the worker thread falls inside the
    // measured time.
    recorder.Close();
    return SelfCpu() - start;
}

// Measures the whole ffmpeg process, with its start-up and file reading. -y lets each repeat
// overwrite the file of the one before. A failed run still returns a figure, so a message on
// stderr means the ratios cannot be used.
double RunFfmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -hide_banner -v error -y " + args;
    const double start = ChildrenCpu();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
    return ChildrenCpu() - start;
}

// Encodes with one coder, decodes with libavcodec, and compares with the input.
void CompareCoder(AacCoder coder, const char* name, const std::vector<int16_t>& pcm, int repeats) {
    double best = 1e9;
    std::vector<std::vector<uint8_t>> frames;
    for (int r = 0; r < repeats; ++r) {
        // Each repeat starts afresh, so the frames decoded below are those of the last repeat
        // alone.
        frames.clear();
        CAacEncoderTransform encoder(coder);
        encoder.SetInputType(0, Pcm16MediaType(kRate, 1));
        CAudioMediaType out;
        // The output type is taken from the encoder's own list, at index 1, and handed back
        // unchanged. This comes after the input type is set.
        encoder.GetOutputAvailableType(0, 1, out);
        encoder.SetOutputType(0, out);
        CAudioSample input, output;
        output.Buffer().Allocate(8192);
        output.AddBuffer();
        const double start = SelfCpu();
        // Inputs of 960 samples do not line up with AAC frames of 1024, so one input may yield no
        // frame. The loop therefore takes frames until the encoder has no more to give.
        auto pull = [&] {
            for (;;) {
                AudioOutputDataBuffer slot;
                slot.sample = &output;
                if (encoder.ProcessOutput(0, slot) != AT_S_OK) return;
                // Copied out because the one output buffer is reused for the next frame.
                frames.emplace_back(output.Buffer().Data(), output.Buffer().Data() + output.Buffer().CurrentLength());
            }
        };
        for (size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
            input.Buffer().Allocate(kFrame * 2);
            std::memcpy(input.Buffer().Data(), pcm.data() + at, kFrame * 2);
            input.Buffer().SetCurrentLength(kFrame * 2);
            input.AddBuffer();
            encoder.ProcessInput(0, input);
            pull();
        }
        // Makes the encoder give up the samples it still holds; the pull after it collects them.
        encoder.Drain();
        pull();
        // The fastest repeat counts here, not the median used for the ffmpeg comparison.
        best = std::min(best, SelfCpu() - start);
    }
    // Decode and measure the noise the coding added (the first frame is the encoder's delay).
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const auto asc = AacAudioSpecificConfig(kRate, 1);
    // The decoder reads rate and channel layout from these two bytes. libavcodec wants extradata
    // from its own allocator with zeroed padding behind it, and avcodec_free_context frees it.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, asc.data(), 2);
    ctx->extradata_size = 2;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> decoded;
    size_t bytes = 0;
    for (const auto& f : frames) {
        bytes += f.size();
        av_new_packet(packet, static_cast<int>(f.size()));
        std::memcpy(packet->data, f.data(), f.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            // The AAC decoder delivers planar floats, so for mono the first plane holds all the
            // samples.
            const auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
            decoded.insert(decoded.end(), data, data + frame->nb_samples);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    double signal = 0, noise = 0;
    // Input sample 0 is compared with decoded sample 1024, sample 1 with 1025, and so on. Without
    // the shift the delay itself would count as noise. The loop stops at the shorter of the two.
    for (size_t i = 0; i < pcm.size() && i + 1024 < decoded.size(); ++i) {
        // Brings 16-bit samples to the decoder's range of -1 to 1: -16384 becomes -0.5.
        const double x = pcm[i] / 32768.0, y = decoded[i + 1024];
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    const double seconds = static_cast<double>(pcm.size()) / kRate;
    // Noise power at a hundredth of the signal's gives 20 dB. For the rate, 720000 bytes over 60 s
    // are 96 kbit/s.
    std::printf("coder %-8s cpu %.3f s  %6.0fx real time  %.1f kbit/s  SNR %.2f dB\n", name, best, seconds / best,
                bytes * 8 / seconds / 1000, 10 * std::log10(signal / noise));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    // At least one repeat, since the median needs an element to pick.
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // mkdtemp writes the final name into this array, so it must be writable, and `dir` points into
    // it.
    char dirTemplate[] = "/tmp/audio_bench_XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) return 1;
    // Rounds down to whole frames, so that the frame loops leave no remainder that only ffmpeg
    // would process: 48500 samples become 50 frames, 48000 samples.
    const auto samples = static_cast<size_t>(seconds * kRate) / kFrame * kFrame;
    std::vector<int16_t> inputs[3] = {
        Speech(dir, "Good morning everybody, thank you for joining the weekly planning meeting", "en", samples),
        Speech(dir, "Hello from the remote office, we can hear you well, please go on", "en+f3", samples),
        Speech(dir, "This slide shows the plan for the next year, with three milestones", "en+m3", samples)};
    const std::string paths[3] = {std::string(dir) + "/in0.raw", std::string(dir) + "/in1.raw",
                                  std::string(dir) + "/in2.raw"};
    for (int i = 0; i < 3; ++i) WriteRaw(paths[i], inputs[i]);

    std::vector<float> mix;
    // An untimed pass, run only for the mix it collects.
    MixAndEncode(inputs, &mix);
    std::vector<int16_t> mix16;
    CMediaAudioConverterWin::ConvertToPcm16(mix.data(), static_cast<uint32_t>(mix.size()), 1, mix16);
    const std::string mixPath = std::string(dir) + "/mix.raw";
    WriteRaw(mixPath, mix16);

    std::vector<double> ours, theirs, theirsFast, oursMix, theirsMix, theirsMixFast, oursRecord, theirsRecord,
        theirsRecordFast;
    const std::string ourFile = std::string(dir) + "/ours.mp4", theirFile = std::string(dir) + "/theirs.mp4";
    size_t bytes = 0;
    // ffmpeg applies these options to the next -i only, so they are repeated before each raw
    // input.
    const std::string in = "-f s16le -ar 48000 -ac 1 -i ";
    const std::string three =
        in + paths[0] + " " + in + paths[1] + " " + in + paths[2] + " -filter_complex amix=inputs=3";
    // Taking turns within each repeat spreads a slow spell of the machine over all contenders.
    for (int r = 0; r < repeats; ++r) {
        ours.push_back(EncodeMix(mix, &bytes));
        theirs.push_back(RunFfmpeg(in + mixPath + " -c:a aac -b:a 96k -f adts /dev/null"));
        theirsFast.push_back(RunFfmpeg(in + mixPath + " -c:a aac -aac_coder fast -b:a 96k -f adts /dev/null"));
        oursMix.push_back(MixAndEncode(inputs, nullptr));
        theirsMix.push_back(RunFfmpeg(three + " -c:a aac -b:a 96k -f adts /dev/null"));
        theirsMixFast.push_back(RunFfmpeg(three + " -c:a aac -aac_coder fast -b:a 96k -f adts /dev/null"));
        oursRecord.push_back(Record(inputs, ourFile));
        theirsRecord.push_back(RunFfmpeg(three + " -c:a aac -b:a 96k " + theirFile));
        theirsRecordFast.push_back(RunFfmpeg(three + " -c:a aac -aac_coder fast -b:a 96k " + theirFile));
    }
    // Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper
    // middle: index 2 of 4.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double audio = static_cast<double>(samples) / kRate;
    std::printf("%.0f s of 48 kHz mono, median of %d, CPU seconds\n", audio, repeats);
    auto line = [&](const char* what, const char* theirName, const std::vector<double>& a, const std::vector<double>& b,
                    const std::vector<double>& bFast) {
        // Ratios are our CPU time over ffmpeg's, so below 1 means we used less: 0.5 s against 1.0
        // s prints 0.50.
        const double o = median(a), t = median(b), f = median(bFast);
        std::printf(
            "%-8s ours %.3f s (%.0fx real time)  %s %.3f s (ratio %.2f), with -aac_coder fast %.3f s (ratio %.2f)\n",
            what, o, audio / o, theirName, t, o / t, f, o / f);
        char job[128], x[32], y[96], r[64];
        std::snprintf(job, sizeof job, "audio %s, %.0f s, CPU", what, audio);
        std::snprintf(x, sizeof x, "%.3f s", o);
        std::snprintf(y, sizeof y, "%.3f s (fast coder), %.3f s (default)", f, t);
        std::snprintf(r, sizeof r, "%.2f, %.2f", o / f, o / t);
        // The last argument is text, which selects the overload that takes it as it stands; a bool
        // would print yes or no, and these rows have no goal to meet.
        PrintCompareRow(job, x, y, r, "none", "-");
    };
    std::printf("ours at %.1f kbit/s\n", bytes * 8 / audio / 1000);
    line("encode", "ffmpeg aac 96k", ours, theirs, theirsFast);
    line("mix+enc", "ffmpeg amix+aac 96k", oursMix, theirsMix, theirsMixFast);
    line("record", "ffmpeg amix+aac 96k into MP4", oursRecord, theirsRecord, theirsRecordFast);
    CompareCoder(AacCoder::Fast, "fast", mix16, repeats);
    CompareCoder(AacCoder::TwoLoop, "twoloop", mix16, repeats);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}
