// libFuzzer target of the whole-frame path: the input is cut into frames that reach one recorded
// stream through PutVideoFrame (the start-code splitter and the sample assembly behind it), with a
// NAL unit now and then through PutVideoSample; the finished file must then read back.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_host.h"
#include "mp4file/mp4file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mcfuzz::QuietLibrary();
    FuzzedDataProvider in(data, size);
    const std::string path = mcfuzz::ScratchPath("frames.mp4");

    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK || !record) return 0;
    record->Open(path.c_str(), 0);
    const int stream = in.ConsumeIntegralInRange<int>(0, 5);
    uint32_t timestamp = 1000;
    while (in.remaining_bytes() > 0) {
        VideoSampleInfo info{};
        info.width = in.ConsumeBool() ? 320 : in.ConsumeIntegralInRange<uint32_t>(0, 4096);
        info.height = in.ConsumeBool() ? 240 : in.ConsumeIntegralInRange<uint32_t>(0, 4096);
        const bool singleNal = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        info.endOfSample = in.ConsumeBool() ? 1 : 0;
        timestamp += in.ConsumeIntegralInRange<uint32_t>(0, 100);
        const std::vector<uint8_t> frame = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8192));
        if (singleNal)
            record->PutVideoSample(timestamp, &info, frame.data(), static_cast<uint32_t>(frame.size()), stream);
        else
            record->PutVideoFrame(timestamp, &info, frame.data(), static_cast<uint32_t>(frame.size()), stream);
    }
    record->Close();
    record->ReleaseReference();

    // What the recorder wrote, its own reader takes.
    if (MP4FileHandle file = MP4Read(path.c_str())) {
        const MP4TrackId track = MP4FindTrackId(file, 0);
        const MP4SampleId samples = track ? MP4GetTrackNumberOfSamples(file, track) : 0;
        for (MP4SampleId id = 1; id <= samples; ++id) {
            uint8_t* bytes = nullptr;
            uint32_t length = 0;
            MP4ReadSample(file, track, id, &bytes, &length);
            MP4Free(bytes);
        }
        MP4Close(file);
    }
    unlink(path.c_str());
    return 0;
}
