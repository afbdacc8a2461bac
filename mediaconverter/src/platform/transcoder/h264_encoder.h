#ifndef TRANSCODER_H264_ENCODER_H
#define TRANSCODER_H264_ENCODER_H

#include <cstdint>

#include "transcoder_settings.h"

extern "C" {
#include <x264.h>
}

// One encoded access unit: NAL units each behind a 4-byte length, valid until the next encode.
struct EncodedAccessUnit {
    const x264_nal_t* nals = nullptr;
    int count = 0;
    bool idr = false;
};

// An x264 encoder set up for live use: every picture comes out of the call that encodes it.
class H264Encoder {
public:
    // The x264 preset, chosen by measurement at 1280x720 on one core (bench/transcoder). One
    // worker thread encodes every raw stream of a recording, so two 30 fps cameras need 60
    // pictures a second with room to spare: veryfast gives 140 a second at 0.8 dB below
    // medium (whose 54 a second would fall behind).
    static constexpr const char* kPreset = "veryfast";

    H264Encoder() = default;
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // width and height must be even. preset: for measuring the choice of kPreset.
    bool open(const TranscoderSettings& settings, int width, int height, const char* preset = kPreset);
    bool isOpen() const { return encoder_ != nullptr; }

    // Encodes one I420 picture that shows for durationMs (0: one picture of the nominal frame
    // rate); its quality follows the time it shows. planes/strides: Y, U, V. False when x264
    // failed.
    bool encode(const uint8_t* const planes[3], const int strides[3], uint32_t durationMs, bool forceIdr,
                EncodedAccessUnit* out);

    // The constant quality factor the last picture was encoded with.
    double quality() const { return quality_; }

    // Largest change of the quality factor for a picture's duration (x264 CRF steps).
    static constexpr double kMaxQualityOffset = 6.0;

private:
    void weighByDuration(uint32_t durationMs);

    x264_t* encoder_ = nullptr;
    double baseQuality_ = 23;
    double quality_ = 23;
    double nominalDurationMs_ = 1000.0 / 30;
    double qualityPerDoubling_ = 2.4;
    int64_t nextPts_ = 0;
};

#endif
