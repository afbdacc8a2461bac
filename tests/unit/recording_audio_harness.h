#ifndef TESTS_UNIT_RECORDING_AUDIO_HARNESS_H
#define TESTS_UNIT_RECORDING_AUDIO_HARNESS_H

// Drives a whole recording of audio through the recorder (Open, PutAudioSample in 20 ms
// frames, Close) and reads back what it wrote: with our own reader, and with ffprobe and
// ffmpeg as the independent judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_mixer.h"
#include "audio_platform_test_seam.h"
#include "audio_test_signals.h"
#include "media_converter.h"
#include "mp4_file.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

namespace vyr {

// How frames reach PutAudioSample.
struct Wire {
    int32_t rate = 48000;
    int32_t channels = 1;
    int32_t bits = 16;

    AudioSampleFormat Format() const {
        AudioSampleFormat format{};
        format.channels = channels;
        format.sampleRate = rate;
        format.bitsPerSample = bits;
        return format;
    }
    uint32_t FrameSamples() const { return static_cast<uint32_t>(rate) / 50; }
};

inline float ToFloat(int16_t v) { return static_cast<float>(v * (1.0 / 32768.0)); }

// Frame number `frame` of a mono signal on the wire, zeros past its end. Channels after the
// first carry a loud square wave: only the first channel may reach the mix.
inline std::vector<uint8_t> WireFrame(const std::vector<int16_t>& signal, size_t frame, const Wire& wire) {
    const uint32_t n = wire.FrameSamples();
    const size_t at = frame * n;
    auto value = [&](size_t t) -> int16_t { return at + t < signal.size() ? signal[at + t] : 0; };
    if (wire.bits == 32) {
        std::vector<uint8_t> bytes(n * 4);
        for (uint32_t t = 0; t < n; ++t) {
            const float v = ToFloat(value(t));
            std::memcpy(&bytes[t * 4], &v, 4);
        }
        return bytes;
    }
    const auto ch = static_cast<uint32_t>(wire.channels);
    std::vector<uint8_t> bytes(n * ch * 2);
    for (uint32_t t = 0; t < n; ++t) {
        for (uint32_t c = 0; c < ch; ++c) {
            const int16_t v = c == 0 ? value(t) : static_cast<int16_t>((t / 24) % 2 ? 30000 : -30000);
            std::memcpy(&bytes[(t * ch + c) * 2], &v, 2);
        }
    }
    return bytes;
}

// What the mixer must make of frames of three inputs fed in step: each input weighed by
// its share of the summed peak levels once they pass full scale, then the soft limiter.
// Written from the mixing rules, not from the mixer.
inline std::vector<float> ReferenceMix(const std::vector<std::vector<int16_t>>& inputs, uint32_t n, size_t frames) {
    std::vector<float> out(frames * n, 0.0f);
    std::vector<float> level(inputs.size(), 0.0f);
    for (size_t f = 0; f < frames; ++f) {
        auto x = [&](size_t i, size_t t) {
            return f * n + t < inputs[i].size() ? ToFloat(inputs[i][f * n + t]) : 0.0f;
        };
        float sum = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            float peak = 0;
            for (uint32_t t = 0; t < n; t += 2) peak = std::max(peak, std::fabs(x(i, t)));
            level[i] = level[i] > peak ? 0.75f * level[i] + 0.25f * peak : peak;
            sum += level[i];
        }
        for (uint32_t t = 0; t < n; ++t) {
            float acc = 0;
            for (size_t i = 0; i < inputs.size(); ++i) acc += x(i, t) * (sum > 1.0f ? level[i] / sum : 1.0f);
            const float a = std::fabs(acc);
            float y = acc;
            if (a > 1.25f) {
                y = acc / a;
            } else if (a > 0.75f) {
                const float k = a - 0.75f;
                y = std::copysign(0.75f + k / (4 * k * k + 1), acc);
            }
            out[f * n + t] = y;
        }
    }
    return out;
}

// One recorder object, driven as a host would drive it.
class AudioRecorder {
public:
    AudioRecorder() : m_recorder(std::make_unique<CMediaConverter>(nullptr)) {}

    CMediaConverter& operator*() { return *m_recorder; }
    CMediaConverter* operator->() { return m_recorder.get(); }

    // Open; with mp3 set, the AAC platform looks absent so that audio goes to LAME.
    void Open(const std::string& path, bool mp3 = false) {
        SetAudioPlatformUnavailableForTesting(mp3);
        EXPECT_EQ(m_recorder->Open(path.c_str(), 0), RC_OK);
        SetAudioPlatformUnavailableForTesting(false);
    }

    int32_t Put(uint32_t timestamp, const Wire& wire, const std::vector<uint8_t>& bytes, int index) {
        const AudioSampleFormat format = wire.Format();
        return m_recorder->PutAudioSample(timestamp, &format, bytes.data(), static_cast<uint32_t>(bytes.size()), index);
    }

    // Frames [first, first + count) of each input, in step, 20 ms apart from `timestamp`:
    // input 0, then 1, then 2 for each frame time. Returns the timestamp after the last.
    uint32_t PutFrames(const std::vector<std::vector<int16_t>>& inputs, const Wire& wire, uint32_t timestamp,
                       size_t first, size_t count) {
        for (size_t f = first; f < first + count; ++f, timestamp += 20) {
            for (size_t i = 0; i < inputs.size(); ++i) {
                EXPECT_EQ(Put(timestamp, wire, WireFrame(inputs[i], f, wire), static_cast<int>(i)), RC_OK);
            }
        }
        return timestamp;
    }

    std::string Close() { return m_recorder->Close(); }

private:
    std::unique_ptr<CMediaConverter> m_recorder;
};

// The audio track of a finished recording, as our reader sees it.
struct AudioTrack {
    MP4TrackId id = 0;
    uint32_t tracks = 0;
    uint32_t timeScale = 0;
    uint8_t objectType = 0;
    std::vector<uint8_t> config;  // decoder-specific information of the esds
    uint64_t duration = 0;        // in the track's time scale
    uint32_t edits = 0;
    MP4Timestamp mediaStart = 0;  // of the first edit: the media time the track shows from
    std::vector<std::vector<uint8_t>> samples;
    std::vector<uint64_t> durations;
};

inline AudioTrack ReadAudioTrack(const std::string& path) {
    AudioTrack track;
    MP4FileHandle file = MP4Read(path.c_str());
    EXPECT_NE(file, nullptr) << path;
    if (!file) return track;
    track.tracks = MP4GetNumberOfTracks(file);
    track.id = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE);
    if (track.id) {
        track.timeScale = MP4GetTrackTimeScale(file, track.id);
        track.objectType = MP4GetTrackEsdsObjectTypeId(file, track.id);
        track.duration = MP4GetTrackDuration(file, track.id);
        track.edits = MP4GetTrackNumberOfEdits(file, track.id);
        if (track.edits) track.mediaStart = MP4GetTrackEditMediaStart(file, track.id, 1);
        const MP4SampleId count = MP4GetTrackNumberOfSamples(file, track.id);
        for (MP4SampleId s = 1; s <= count; ++s) {
            uint8_t* bytes = nullptr;
            uint32_t size = 0;
            MP4Duration duration = 0;
            EXPECT_TRUE(MP4ReadSample(file, track.id, s, &bytes, &size, nullptr, &duration));
            track.samples.emplace_back(bytes, bytes + size);
            track.durations.push_back(duration);
            MP4Free(bytes);
        }
    }
    MP4Close(file, 0);
    if (const auto movie = mp4file::Mp4File::Read(path.c_str())) {
        for (const auto& t : movie->Tracks()) {
            if (t->Id() == track.id && t->entry.esds) track.config = t->entry.esds->decoderSpecificInfo;
        }
    }
    return track;
}

// Standard output and error apart, through the shared runner.
using CommandResult = mctest::RunResult;
inline CommandResult RunCommand(const std::string& command) { return mctest::Run(command); }

// ffprobe's view of the first audio stream (key=value lines); its complaints in err.
inline CommandResult Probe(const std::string& path) {
    return RunCommand(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,profile,sample_rate,"
        "channels,time_base,duration_ts -of default=nw=1 '" +
        path + "'");
}

struct DecodedFile {
    std::vector<float> pcm;  // the first channel (MP3 tracks carry the mix twice), at the track's rate
    std::string errors;
    int status = -1;
};

// The whole file decoded by ffmpeg, every error reported.
inline DecodedFile DecodeFile(const std::string& path) {
    const std::string raw = ScratchPath("decoded.f32");
    const CommandResult run = RunCommand("ffmpeg -nostdin -hide_banner -v error -y -i '" + path +
                                         "' -map 0:a:0 -af pan=mono\\|c0=c0 -f f32le -acodec pcm_f32le '" + raw + "'");
    DecodedFile decoded;
    decoded.status = run.status;
    decoded.errors = run.err;
    const std::string bytes = ReadWholeFile(raw);
    decoded.pcm.resize(bytes.size() / 4);
    std::memcpy(decoded.pcm.data(), bytes.data(), decoded.pcm.size() * 4);
    std::remove(raw.c_str());
    return decoded;
}

// The file decodes without a complaint to `samples` or more of ffmpeg's default tone (440 Hz,
// amplitude 1/8) at `rate`, at its pitch and level away from the ends.
inline void ExpectToneDecoded(const std::string& path, uint32_t rate, uint64_t samples) {
    const DecodedFile decoded = DecodeFile(path);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    ASSERT_GE(decoded.pcm.size(), samples);
    const size_t begin = rate / 4, end = samples - rate / 4;
    EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, rate, begin, end), 440.0, 2.0);
    EXPECT_NEAR(Rms(decoded.pcm, begin, end), 0.125 / std::sqrt(2.0), 0.01);
}

}  // namespace vyr

#endif
