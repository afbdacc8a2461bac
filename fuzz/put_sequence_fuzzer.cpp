// libFuzzer target of the recording interface as hosts drive it: a random program of every put,
// the mix count, stream resets, Open and Close, spread over three host threads that call one object
// at once, with random records, formats, sizes, stream indices and timestamps.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "fuzz_host.h"

namespace {

// kOpCount must stay last: RunProgram draws from 0 to kOpCount - 1, so an operation added before
// it is drawn without further change, but it does nothing until the switch there has a case for
// it.
enum Op : uint8_t {
    kOpen,
    kClose,
    kVideoSample,
    kVideoFrame,
    kRawVideo,
    kAudio,
    kMixCount,
    kData,
    kResetVideo,
    kResetAudio,
    kOpCount
};

// Six draws in eight move the thread's clock on by 0 to 60 ms; the other two leave it alone, so
// one wild timestamp does not shift the ones after it. From 5000, a step of 20 gives 5020, a
// random 7 may follow, and a step of 40 then gives 5060.
uint32_t Timestamp(FuzzedDataProvider& in, uint32_t& clock) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return 0;  // "now", taken by the library
        case 1:
            return in.ConsumeIntegral<uint32_t>();  // anywhere, backwards or hours ahead
        default:
            return clock += in.ConsumeIntegralInRange<uint32_t>(0, 60);
    }
}

// Half the draws hit one of the six real tracks; the rest range from -2 to 8 and so also take in
// STREAM_NONE and indices outside the enum on both sides.
int StreamIndex(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 5) : in.ConsumeIntegralInRange<int>(-2, 8);
}

// Body of one host thread. The provider keeps a pointer into the program and does not copy it, so
// the bytes are taken by value and live as long as the thread. The record is shared with the other
// threads, while the clock is the thread's own. Result codes are ignored, since a refused call is
// a step like any other.
void RunProgram(IVyrMediaRecord* record, const std::string& path, std::vector<uint8_t> program) {
    FuzzedDataProvider in(program.data(), program.size());
    uint32_t clock = 5000;
    int steps = 0;
    // An empty provider returns the low end of each range, which here is kOpen, so the loop stops
    // when the bytes run out. The cap lets at most 399 operations run.
    while (in.remaining_bytes() > 0 && ++steps < 400) {
        const Op op = static_cast<Op>(in.ConsumeIntegralInRange<int>(0, kOpCount - 1));
        switch (op) {
            case kOpen:
                record->Open(in.ConsumeBool() ? path.c_str() : nullptr, 0);
                break;
            case kClose:
                // The returned summary is not read: another thread's Close may end its lifetime at
                // any moment.
                record->Close();
                break;
            case kVideoSample:
            case kVideoFrame: {
                VideoSampleInfo info{};
                info.endOfSample = in.ConsumeBool() ? 1 : 0;
                info.width = in.ConsumeIntegralInRange<uint32_t>(0, 2000);
                info.height = in.ConsumeIntegralInRange<uint32_t>(0, 2000);
                const uint32_t ts = Timestamp(in, clock);
                const int index = StreamIndex(in);
                // ConsumeBytes gives fewer bytes than asked for when the input runs short, so the
                // length passed on is taken from the vector, not from the number drawn.
                auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
                if (op == kVideoSample)
                    record->PutVideoSample(ts, &info, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
                else
                    record->PutVideoFrame(ts, &info, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
                break;
            }
            case kRawVideo: {
                RawVideoInfo info{};
                // -1, 21 and 22 lie outside RawVideoFormat, and 0 is its unknown format.
                info.format = in.ConsumeIntegralInRange<int32_t>(-1, 22);
                // Mostly pictures small enough to encode quickly; sometimes sizes the data cannot hold.
                info.width =
                    in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(2, 48) : in.ConsumeIntegral<int32_t>();
                info.height =
                    in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(2, 48) : in.ConsumeIntegral<int32_t>();
                info.frameRate = in.ConsumeFloatingPointInRange<float>(-5.0f, 120.0f);
                const uint32_t ts = Timestamp(in, clock);
                const int index = StreamIndex(in);
                // The buffer size must not follow a huge or negative dimension, so 16 stands in
                // for one outside 1 to 48. A width of 2000000000 with height 32 gives 16 * 32 * 4
                // = 2048 bytes, while info keeps the huge width.
                const size_t w = info.width > 0 && info.width <= 48 ? size_t(info.width) : 16;
                const size_t h = info.height > 0 && info.height <= 48 ? size_t(info.height) : 16;
                // Four bytes per pixel cover every listed layout of a small picture, odd widths
                // included; the other branch gives lengths unrelated to the picture.
                const size_t wanted = in.ConsumeBool() ? w * h * 4 : in.ConsumeIntegralInRange<size_t>(0, 4096);
                std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(wanted);
                // Fills up what the input could not supply, so a short input can still deliver a
                // full-sized picture.
                bytes.resize(wanted, 0x80);
                record->PutRawVideoSample(ts, &info, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
                break;
            }
            case kAudio: {
                AudioSampleFormat format{};
                static constexpr int32_t kRates[] = {8000, 16000, 32000, 44100, 48000, 96000, 0, -1, 11025};
                format.channels = in.ConsumeIntegralInRange<int32_t>(-1, 3);
                format.sampleRate = in.PickValueInArray(kRates);
                format.bitsPerSample = in.PickValueInArray({16, 32, 8, 24, 0});
                const uint32_t ts = Timestamp(in, clock);
                const int index = in.ConsumeIntegralInRange<int>(-1, 3);
                // Mostly 20 ms frames, the size hosts send.
                const size_t frame20ms = format.sampleRate > 0 ? size_t(format.sampleRate) / 50 *
                                                                     size_t(format.channels > 0 ? format.channels : 1) *
                                                                     size_t(format.bitsPerSample == 32 ? 4 : 2)
                                                               : 320;
                // Stereo 16-bit at 48000 Hz gives 960 * 2 * 2 = 3840 bytes. A rate of 0 or -1 has
                // no frame length and falls back to 320.
                const size_t wanted = in.ConsumeBool() ? frame20ms : in.ConsumeIntegralInRange<size_t>(0, 8192);
                std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(wanted);
                bytes.resize(wanted, 0);
                record->PutAudioSample(ts, &format, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
                break;
            }
            case kMixCount:
                record->SetAudioMixCount(in.ConsumeIntegralInRange<uint32_t>(0, 5));
                break;
            case kData: {
                // The described size is drawn apart from the payload, so the two need not agree.
                DataSampleSize size{in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
                const uint32_t ts = Timestamp(in, clock);
                const int index = in.ConsumeIntegralInRange<int>(-1, 3);
                auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
                record->PutDataSample(ts, &size, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
                break;
            }
            case kResetVideo:
                record->ResetVideoStream(StreamIndex(in), in.ConsumeBool());
                break;
            case kResetAudio:
                record->ResetAudioStream(in.ConsumeBool());
                break;
            default:
                break;
        }
    }
}

}  // namespace

// Runs one input against one fresh record: the first draws choose whether a file is open at the
// start and how many threads run, and the remaining bytes become their programs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mcfuzz::QuietLibrary();
    FuzzedDataProvider in(data, size);
    const std::string path = mcfuzz::ScratchPath("puts.mp4");

    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK || !record) return 0;
    // The other inputs start with no file open, so their first puts can arrive before Open.
    if (in.ConsumeBool()) record->Open(path.c_str(), 0);

    // Up to three host threads, each with its own part of the program.
    const int threads = in.ConsumeIntegralInRange<int>(1, 3);
    // All programs are cut here, before any thread starts, because the provider is not made for
    // concurrent use. The last thread takes whatever remains; with 100 bytes and three threads,
    // the first two ask for at most 50 each. An empty program ends its thread at once.
    std::vector<std::vector<uint8_t>> programs;
    for (int t = 0; t < threads; ++t)
        programs.push_back(in.ConsumeBytes<uint8_t>(t + 1 == threads ? in.remaining_bytes()
                                                                     : in.ConsumeIntegralInRange<size_t>(0, size / 2)));
    std::vector<std::thread> hosts;
    for (auto& program : programs) hosts.emplace_back(RunProgram, record, path, std::move(program));
    // Every thread holds the raw record pointer, so all must end before the release below.
    for (auto& host : hosts) host.join();

    // Needed even if a thread has closed the file, as another may have opened it again since.
    record->Close();
    record->ReleaseReference();
    unlink(path.c_str());
    return 0;
}
