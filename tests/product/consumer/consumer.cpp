// A program that knows the library only from its installed tree: makes a recording with one
// H.264 stream given on the command line (Annex-B, 30 fps) and prints the summary.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "mediaconverter/mediaconverter.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK || record->Open(argv[2], 0) != RC_OK) return 1;
    // One NAL unit at a time, a new timestamp at each access unit's first slice.
    VideoSampleInfo info{};
    uint32_t timestamp = 1000;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0) --end;
        const int type = stream[starts[k]] & 0x1f;
        if (type == 1 || type == 5) timestamp += 33;
        info.endOfSample = type == 1 || type == 5;
        record->PutVideoSample(timestamp, &info, &stream[starts[k]], static_cast<uint32_t>(end - starts[k]),
                               STREAM_VIDEO_SEND);
    }
    std::printf("%s\n", record->Close());
    record->ReleaseReference();
    return 0;
}
