#include "h264_encoder.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>
#include <thread>

#include "h264_level.h"
#include "transcoder_trace.h"

namespace {

const char* profileName(int profileIdc) {
    switch (profileIdc) {
        case 66:
            return "baseline";
        case 77:
        case 88:
            return "main";  // x264 has no Extended profile; Main decodes everywhere Extended does
        case 100:
        case 110:
        case 122:
        case 244:
            return "high";  // 8-bit 4:2:0 output is High at most
        default:
            return nullptr;
    }
}

// Frame rate as a fraction in thousandths; outside 1..240 it is taken as 30.
void frameRateFraction(float rate, uint32_t* num, uint32_t* den) {
    if (!std::isfinite(rate) || rate < 1.0f || rate > 240.0f) rate = 30.0f;
    uint32_t n = static_cast<uint32_t>(std::lround(rate * 1000.0));
    uint32_t d = 1000;
    const uint32_t g = std::gcd(n, d);
    *num = n / g;
    *den = d / g;
}

// The cores this process may run on (taskset, cgroups), not the machine's: threads beyond them
// only take turns.
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count >= 1) return count;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 1 ? static_cast<int>(cores) : 1;
}

// The quality x264 is opened with. x264 sizes its output buffers by it, expecting fewer bytes at
// a coarser quality: a picture's units are gathered in 1.5 * max(10^6, w * h * 4 * 0.95^q *
// max(1, ip factor)) bytes. It advises huge pages for every buffer of 7/8 of 2 MiB or more,
// which is then resident whole although a picture fills a few percent of it. Where the
// settings' quality puts that buffer just over the line (1280x720 at 28), x264 is opened one
// step coarser and set back before the first picture: 2 MiB less resident and the same
// pictures; only the initial quantiser the picture parameter set names differs.
float openingQuality(float quality, int width, int height, float ipFactor) {
    constexpr double kHugePageThreshold = 2.0 * 1024 * 1024 * 7 / 8;
    const auto unitBuffer = [&](float q) {
        const double slices = double(width) * height * 4 * std::pow(0.95, std::floor(q)) * std::max(1.0f, ipFactor);
        return std::max(1e6, slices) * 1.5 + 68;
    };
    if (quality + 1 <= 51 && unitBuffer(quality) >= kHugePageThreshold && unitBuffer(quality + 1) < kHugePageThreshold)
        return quality + 1;
    return quality;
}

void logToTrace(void*, int level, const char* format, va_list args) {
    const int traceLevel = level <= X264_LOG_ERROR     ? TRACE_LEVEL_ERROR
                           : level == X264_LOG_WARNING ? TRACE_LEVEL_WARNING
                           : level == X264_LOG_INFO    ? TRACE_LEVEL_INFO
                                                       : TRACE_LEVEL_DETAIL;
    if (get_external_trace_mask() < traceLevel) return;
    char text[400];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    TRANSCODER_TRACE(traceLevel, "x264: " << std::string_view(text, static_cast<size_t>(n)));
}

}  // namespace

H264Encoder::~H264Encoder() {
    if (encoder_) x264_encoder_close(encoder_);
}

bool H264Encoder::open(const TranscoderSettings& settings, int width, int height, const char* preset) {
    if (encoder_) return true;
    x264_param_t param;
    // Zero latency: no lookahead, no B-frames, no frame threads, so each picture's NAL units come
    // back from the call that encodes it.
    if (x264_param_default_preset(&param, preset, "zerolatency") < 0) return false;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    // Recording: one thread, since one worker runs the encoders of every raw stream and sliced
    // threads cost a little quality. Conversion (pictures composed on render) runs a single
    // encoder: four sliced threads spread each picture over the cores it may run on and keep zero
    // latency, and x264 sizes the lookahead threads that analyse each picture from them. Four on
    // two or three cores too: a picture waits for its slowest slice, and with a slice per core the
    // core whose slice was done first sits idle until the others are.
    param.i_threads = 1;
    param.i_lookahead_threads = 1;
    if (settings.layerCount == 2) {
        param.i_threads = usableCores() >= 2 ? 4 : 1;
        param.b_sliced_threads = 1;
        param.i_lookahead_threads = X264_THREADS_AUTO;
    }
    param.b_vfr_input = 0;
    uint32_t fpsNum = 30, fpsDen = 1;
    frameRateFraction(settings.frameRate, &fpsNum, &fpsDen);
    param.i_fps_num = fpsNum;
    param.i_fps_den = fpsDen;
    param.i_timebase_num = fpsDen;
    param.i_timebase_den = fpsNum;
    // 0 or less: x264's own default interval.
    if (settings.keyFrameInterval > 0) param.i_keyint_max = settings.keyFrameInterval;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant =
        settings.quality >= 1 && settings.quality <= 51 ? static_cast<float>(settings.quality) : 23.0f;
    if (settings.maxQuantizer >= 1 && settings.maxQuantizer <= 51) param.rc.i_qp_max = settings.maxQuantizer;
    // The requested level is a floor: a stream that claims less than its size and rate need is one
    // that decoders sized for that level may refuse. -1 lets x264 pick.
    if (isH264Level(settings.levelIdc)) {
        const int level = h264LevelFloor(settings.levelIdc, width, height, double(fpsNum) / fpsDen);
        if (level != settings.levelIdc)
            TRANSCODER_TRACE(TRACE_LEVEL_WARNING,
                             "H264Encoder::open(), level_idc=" << settings.levelIdc << " too low for " << width << "x"
                                                               << height << ", level_idc=" << level << " used");
        param.i_level_idc = level > 0 ? level : -1;
    } else {
        param.i_level_idc = -1;
    }
    // The receivers of a recording join at any keyframe: parameter sets travel with every IDR.
    param.b_repeat_headers = 1;
    param.b_annexb = 0;  // 4-byte lengths, so each NAL unit is handed on without scanning for start codes
    param.b_aud = 0;
    // RGB pictures are converted with BT.601 coefficients to limited range: say so.
    param.vui.i_colmatrix = 6;  // smpte170m
    param.vui.b_fullrange = 0;
    param.pf_log = logToTrace;
    param.p_log_private = nullptr;
    param.i_log_level = X264_LOG_WARNING;

    const char* profile = profileName(settings.profileIdc);
    if (!profile) {
        TRANSCODER_TRACE(TRACE_LEVEL_WARNING,
                         "H264Encoder::open(), unknown profile_idc=" << settings.profileIdc << ", Baseline used");
        profile = "baseline";
    }
    if (x264_param_apply_profile(&param, profile) < 0) return false;
    const float quality = param.rc.f_rf_constant;
    param.rc.f_rf_constant = openingQuality(quality, width, height, param.rc.f_ip_factor);
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) return false;
    baseQuality_ = quality;
    quality_ = param.rc.f_rf_constant;  // the first picture's encode sets baseQuality_
    nominalDurationMs_ = 1000.0 * fpsDen / fpsNum;
    qualityPerDoubling_ = 6.0 * (1.0 - param.rc.f_qcompress);
    TRANSCODER_TRACE(TRACE_LEVEL_INFO, "H264Encoder::open(), "
                                           << width << "x" << height << ", preset=" << preset << ", profile=" << profile
                                           << ", level_idc=" << param.i_level_idc << ", crf=" << baseQuality_
                                           << ", qpmax=" << param.rc.i_qp_max << ", keyint=" << param.i_keyint_max);
    return true;
}

void H264Encoder::weighByDuration(uint32_t durationMs) {
    // x264 plans its constant quality for pictures of the nominal frame rate and cannot be told
    // each picture's duration without holding it back a picture. A picture shown longer
    // deserves what x264 would give it at its real rate: its complexity per unit of time is
    // lower, so its quantiser is lower by (1 - qcompress) * 6 per doubling of the duration.
    double offset = 0;
    if (durationMs > 0) offset = -qualityPerDoubling_ * std::log2(durationMs / nominalDurationMs_);
    offset = std::clamp(offset, -kMaxQualityOffset, kMaxQualityOffset);
    const double quality = std::clamp(baseQuality_ + std::round(offset * 4) / 4, 1.0, 51.0);
    if (std::fabs(quality - quality_) < 0.01) return;
    x264_param_t param;
    x264_encoder_parameters(encoder_, &param);
    param.rc.f_rf_constant = static_cast<float>(quality);
    if (x264_encoder_reconfig(encoder_, &param) == 0) quality_ = quality;
}

bool H264Encoder::encode(const uint8_t* const planes[3], const int strides[3], uint32_t durationMs, bool forceIdr,
                         EncodedAccessUnit* out) {
    *out = EncodedAccessUnit{};
    if (!encoder_) return false;
    weighByDuration(durationMs);
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_I420;
    input.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        // x264 only reads the picture; it copies it into its own frame before returning.
        input.img.plane[i] = const_cast<uint8_t*>(planes[i]);
        input.img.i_stride[i] = strides[i];
    }
    input.i_pts = nextPts_++;
    input.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(encoder_, &nals, &count, &input, &output) < 0) return false;
    out->nals = nals;
    out->count = count;
    out->idr = output.b_keyframe && output.i_type == X264_TYPE_IDR;
    return true;
}
