// Writes the small recordings the conversion fuzzer's corpus starts from: named camera and sharing
// tracks of tiny H.264 pictures (made by ffmpeg, 10 fps) with mixed audio, in the layouts a meeting
// has (cameras only; a share in the middle; a camera joining late; sharing alone).
//   make_conversion_seeds DIR

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mediaconverter/mediaconverter.h"

namespace {

struct Layout {
    const char* name;
    int streams[3];      // stream indices, -1 for none
    uint32_t starts[3];  // ms after the recording's start
    uint32_t ends[3];
    bool audio;
};

// The access units of a 2 s Annex-B stream of the given size, cut at each picture's first slice.
std::vector<std::vector<uint8_t>> Frames(int w, int h) {
    const std::string command =
        "ffmpeg -v error -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
        ":rate=10 -t 2.1 -c:v libx264 -pix_fmt yuv420p -profile:v baseline -bf 0 -g 10 -f h264 -";
    std::vector<uint8_t> stream;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) stream.insert(stream.end(), buffer, buffer + n);
        pclose(pipe);
    }
    // A picture starts at a start code followed by SPS (7) or a slice that is not the first one's
    // continuation; with one slice per picture, every slice (1, 5) ends one.
    std::vector<std::vector<uint8_t>> frames(1);
    size_t i = 0;
    while (i + 4 < stream.size()) {
        size_t code = (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)                         ? 3
                      : (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1) ? 4
                                                                                                           : 0;
        if (code == 0) {
            frames.back().push_back(stream[i++]);
            continue;
        }
        const uint8_t type = stream[i + code] & 0x1f;
        const bool lastWasSlice = !frames.back().empty() && frames.back().back() != 0 && [&] {
            for (size_t k = frames.back().size(); k >= 4; --k) {
                auto& f = frames.back();
                if (f[k - 4] == 0 && f[k - 3] == 0 && f[k - 2] == 1) {
                    const uint8_t t = f[k - 1] & 0x1f;
                    return t == 1 || t == 5;
                }
            }
            return false;
        }();
        if (lastWasSlice && (type == 7 || type == 1 || type == 5 || type == 9)) frames.emplace_back();
        frames.back().insert(frames.back().end(), {0, 0, 1});
        i += code;
    }
    while (i < stream.size()) frames.back().push_back(stream[i++]);
    return frames;
}

void Record(const std::string& path, const Layout& layout) {
    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK) return;
    record->Open(path.c_str(), 0);
    const uint32_t base = 10000;
    const auto shareFrames = Frames(96, 54);
    const auto cameraFrames = Frames(64, 36);
    std::vector<int16_t> pcm(960);
    for (uint32_t t = 0; t <= 2000; t += 20) {
        if (layout.audio) {
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = int16_t(3000 * std::sin(2 * M_PI * 440 * (t / 1000.0 + i / 48000.0)));
            AudioSampleFormat format{0, 1, 48000, 16, 0};
            record->PutAudioSample(base + t, &format, reinterpret_cast<const uint8_t*>(pcm.data()),
                                   uint32_t(pcm.size() * 2), 0);
        }
        if (t % 100 != 0) continue;  // 10 pictures a second
        for (int k = 0; k < 3; ++k) {
            const int stream = layout.streams[k];
            if (stream < 0 || t < layout.starts[k] || t >= layout.ends[k]) continue;
            const auto& frames = stream <= 3 ? shareFrames : cameraFrames;
            const size_t n = (t - layout.starts[k]) / 100;
            if (n >= frames.size()) continue;
            VideoSampleInfo info{};
            info.width = stream <= 3 ? 96 : 64;
            info.height = stream <= 3 ? 54 : 36;
            record->PutVideoFrame(base + t, &info, frames[n].data(), uint32_t(frames[n].size()), stream);
        }
    }
    std::printf("%s: %s\n", path.c_str(), record->Close());
    record->ReleaseReference();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_conversion_seeds DIR\n");
        return 2;
    }
    set_external_trace_mask(-1);
    const Layout layouts[] = {
        {"cameras", {4, 5, -1}, {0, 0, 0}, {2001, 2001, 0}, true},
        {"share_middle", {1, 4, 5}, {700, 0, 0}, {1400, 2001, 2001}, true},
        {"late_camera", {5, 4, -1}, {0, 1200, 0}, {2001, 2001, 0}, true},
        {"share_only", {0, -1, -1}, {0, 0, 0}, {2001, 0, 0}, false},
    };
    for (const Layout& layout : layouts) Record(std::string(argv[1]) + "/" + layout.name + ".mp4", layout);
    return 0;
}
