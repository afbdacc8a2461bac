/*
 * Turns one stream of a media file into a queue of items that the caller pulls with Next. When the
 * queue is empty, Pump reads a packet and sends it on by kind: pictures go to AddPicture, through
 * the bitstream filter first if their NAL units are length-prefixed, and audio runs through
 * Decode, Resample, Collect and EmitAudioFrame. One packet can yield no item or several, which is
 * why a queue sits in between. Open has to succeed before Next is called, and the static
 * MediaFileReader::Open hands out a reader only then.
 */
#include "media_file_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>

#include <soxr.h>

#include "mediaconverter/mediaconverter.h"

namespace mctool {
namespace {

// libavformat, loaded on first use rather than linked: only `record` reads media files, and
// loading it brings some forty libraries (network, disc, subtitle formats) whose pages would
// add about 10 MiB to every other command, a conversion included.
struct Libavformat {
    // decltype takes just the type from the header's declaration; the function is not referenced,
    // so nothing has to be linked.
    decltype(&::avformat_open_input) avformat_open_input = nullptr;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
    decltype(&::avformat_close_input) avformat_close_input = nullptr;
    decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
    decltype(&::av_guess_frame_rate) av_guess_frame_rate = nullptr;
    decltype(&::av_read_frame) av_read_frame = nullptr;

    // Null when the library or one of its functions is missing.
    static const Libavformat* Get() {
        // Load runs once, even with several threads calling, and a failure is remembered as well:
        // later calls return null without another attempt.
        static const Libavformat* const loaded = Load();
        return loaded;
    }

private:
    static const Libavformat* Load() {
        static Libavformat library;
        // Asks for the major version of the headers used here, because this code reads fields of
        // libavformat's structs directly and their layout can change between major versions.
        // RTLD_NOW makes unresolved functions fail here and not in the middle of a recording.
        void* handle = dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        bool complete = true;
        auto bind = [&](auto& function, const char* name) {
            // The cast takes its type from the pointer passed in, so one lambda serves functions
            // of different signatures. One missing name keeps complete false for good.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            complete = complete && function;
        };
        bind(library.avformat_open_input, "avformat_open_input");
        bind(library.avformat_find_stream_info, "avformat_find_stream_info");
        bind(library.avformat_close_input, "avformat_close_input");
        bind(library.av_find_best_stream, "av_find_best_stream");
        bind(library.av_guess_frame_rate, "av_guess_frame_rate");
        bind(library.av_read_frame, "av_read_frame");
        return complete ? &library : nullptr;  // the handle stays open for the process
    }
};

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Open refuses a file whose layout maps to RAW_FORMAT_UNKNOWN. The full-range variants, such as
// AV_PIX_FMT_YUVJ420P, are values of their own in libavutil and so end up there.
int RawFormatOf(int pixelFormat) {
    switch (pixelFormat) {
        case AV_PIX_FMT_YUV420P:
            return RAW_FORMAT_I420;
        case AV_PIX_FMT_YUV422P:
            return RAW_FORMAT_I422;
        case AV_PIX_FMT_YUV444P:
            return RAW_FORMAT_I444;
        case AV_PIX_FMT_NV12:
            return RAW_FORMAT_NV12;
        case AV_PIX_FMT_GRAY8:
            return RAW_FORMAT_GRAY8;
        default:
            return RAW_FORMAT_UNKNOWN;
    }
}

// One decoded sample of any of libavcodec's sample formats, as a float in -1..1.
float SampleAt(const AVFrame& frame, int channel, int index) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int channels = frame.ch_layout.nb_channels;
    // Planar formats have a buffer for each channel, the others share one with the channels
    // interleaved: in stereo, sample 3 of channel 1 is at 3 * 2 + 1 = 7. extended_data is used
    // because it also reaches channels beyond the fixed size of data.
    const uint8_t* base = planar ? frame.extended_data[channel] : frame.extended_data[0];
    const int at = planar ? index : index * channels + channel;
    // Maps a planar format to its packed twin, so each case covers both.
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned samples have their zero at 128: 0 becomes -1.0 and 255 about 0.99.
            return (base[at] - 128) / 128.0f;
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(base)[at] / 32768.0f;
        case AV_SAMPLE_FMT_S32:
            return static_cast<float>(reinterpret_cast<const int32_t*>(base)[at] / 2147483648.0);
        case AV_SAMPLE_FMT_S64:
            return static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(base)[at]) /
                                      9.2233720368547758e18);
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float*>(base)[at];
        case AV_SAMPLE_FMT_DBL:
            return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
        default:
            return 0.0f;
    }
}

// An MP4 sample turned into Annex-B has its parameter sets put in front of the IDR picture,
// after any SEI of the sample; a recorder starts a stream at its first SPS, so they move to the
// front of the frame.
void ParameterSetsFirst(std::vector<uint8_t>& frame) {
    struct Nal {
        size_t begin, end;  // the payload, without its start code
        int type;
    };
    std::vector<size_t> starts;
    const size_t n = frame.size();
    // Finds each 00 00 01. Of a four-byte start code it matches the last three bytes, which leaves
    // the first zero at the end of the unit before; the trimming below removes it. Writing the
    // bound as k + 3 <= n keeps it correct for frames shorter than three bytes.
    for (size_t k = 0; k + 3 <= n;) {
        if (frame[k] == 0 && frame[k + 1] == 0 && frame[k + 2] == 1) {
            starts.push_back(k);
            k += 3;
        } else {
            ++k;
        }
    }
    std::vector<Nal> nals;
    for (size_t j = 0; j < starts.size(); ++j) {
        const size_t begin = starts[j] + 3;
        size_t end = j + 1 < starts.size() ? starts[j + 1] : n;
        while (end > begin && frame[end - 1] == 0) --end;  // the zero of a four-byte start code
        // Units left empty are dropped, so reading the first byte is valid. Its low five bits are
        // the type: 0x67 gives 7, an SPS.
        if (end > begin) nals.push_back({begin, end, frame[begin] & 0x1f});
    }
    size_t firstSps = nals.size();
    for (size_t k = 0; k < nals.size() && firstSps == nals.size(); ++k)
        if (nals[k].type == 7) firstSps = k;
    // Leaves the frame untouched when an SPS already leads or when there is none.
    if (firstSps == 0 || firstSps == nals.size()) return;
    std::vector<uint8_t> reordered;
    // Upper bound for the new size: start codes are written with four bytes, and may have had
    // three.
    reordered.reserve(n + 4 * nals.size());
    // The first pass copies SPS and PPS, the second the rest, each in their old order. Types 6, 7,
    // 8, 5 become 7, 8, 6, 5.
    for (int pass = 0; pass < 2; ++pass)
        for (const Nal& nal : nals) {
            const bool parameterSet = nal.type == 7 || nal.type == 8;
            if (parameterSet != (pass == 0)) continue;
            reordered.insert(reordered.end(), {0, 0, 0, 1});
            reordered.insert(reordered.end(), frame.begin() + static_cast<ptrdiff_t>(nal.begin),
                             frame.begin() + static_cast<ptrdiff_t>(nal.end));
        }
    frame.swap(reordered);
}

class LibavReader : public MediaFileReader {
public:
    // Also runs after an Open that stopped halfway, when some members are still null; the free
    // functions accept that. lav_ needs no test of its own, since format_ can only be set through
    // it.
    ~LibavReader() override {
        soxr_delete(resampler_);
        av_bsf_free(&filter_);
        avcodec_free_context(&decoder_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        if (format_) lav_->avformat_close_input(&format_);
    }

    // Each failure returns at once and leaves what was already allocated to the destructor. A
    // reader is opened once.
    bool Open(const std::string& path, MediaKind kind, int audioRate, std::string& error) {
        kind_ = kind;
        path_ = path;
        lav_ = Libavformat::Get();
        if (!lav_) return Fail(error, "cannot be read: libavformat could not be loaded");
        int rc = lav_->avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (rc < 0) return Fail(error, "cannot be read as media: " + AvError(rc));
        if ((rc = lav_->avformat_find_stream_info(format_, nullptr)) < 0)
            return Fail(error, "cannot be read as media: " + AvError(rc));
        const AVMediaType type = kind == MediaKind::Audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
        stream_ = lav_->av_find_best_stream(format_, type, -1, -1, nullptr, 0);
        if (stream_ < 0) return Fail(error, kind == MediaKind::Audio ? "has no audio" : "has no video");
        const AVStream* stream = format_->streams[stream_];
        const AVCodecParameters* par = stream->codecpar;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) return Fail(error, "out of memory");
        const AVRational rate = lav_->av_guess_frame_rate(format_, const_cast<AVStream*>(stream), nullptr);
        // The fallback also keeps frameRate_ above zero, as TimeMs divides by it.
        frameRate_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
        // The duration is in microseconds: 12000000 becomes 12000 ms. An unknown duration is
        // negative in libavformat and leaves 0.
        if (format_->duration > 0) durationMs_ = format_->duration / (AV_TIME_BASE / 1000);

        if (kind == MediaKind::H264) {
            if (par->codec_id != AV_CODEC_ID_H264) return Fail(error, "has no H.264 video");
            // An MP4 track holds length-prefixed NAL units and its parameter sets apart; the
            // recording takes Annex-B frames with the parameter sets in line.
            const bool lengthPrefixed = par->extradata_size > 0 && par->extradata[0] == 1;
            // The extradata of an MP4 track starts with its version byte, 1, whereas Annex-B
            // extradata starts with the zeros of a start code.
            if (lengthPrefixed) {
                const AVBitStreamFilter* annexB = av_bsf_get_by_name("h264_mp4toannexb");
                if (!annexB || av_bsf_alloc(annexB, &filter_) < 0 || avcodec_parameters_copy(filter_->par_in, par) < 0)
                    return Fail(error, "its H.264 track cannot be turned into Annex-B");
                // av_bsf_init works from par_in and time_base_in, so both have to be set before
                // it.
                filter_->time_base_in = stream->time_base;
                if (av_bsf_init(filter_) < 0) return Fail(error, "its H.264 track cannot be turned into Annex-B");
            }
            // A raw stream has no timing of its own beyond its frame rate.
            timedByFrameCount_ = !lengthPrefixed && std::strcmp(format_->iformat->name, "h264") == 0;
        } else if (kind == MediaKind::RawPictures) {
            if (par->codec_id != AV_CODEC_ID_RAWVIDEO) return Fail(error, "has no raw pictures (expected Y4M)");
            rawFormat_ = RawFormatOf(par->format);
            if (rawFormat_ == RAW_FORMAT_UNKNOWN) {
                const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
                return Fail(error, std::string("has pictures in a layout the recorder does not take (") +
                                       (name ? name : "unknown") + "); use 4:2:0, 4:2:2, 4:4:4, nv12 or gray");
            }
        } else {
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            if (!codec) return Fail(error, "has audio that cannot be decoded");
            decoder_ = avcodec_alloc_context3(codec);
            if (!decoder_ || avcodec_parameters_to_context(decoder_, par) < 0 ||
                avcodec_open2(decoder_, codec, nullptr) < 0)
                return Fail(error, "has audio that cannot be decoded");
            if (decoder_->sample_rate < 8000 || decoder_->sample_rate > 192000)
                return Fail(error, "has audio at an unusable sample rate");
            sourceRate_ = decoder_->sample_rate;
            // An audioRate of 0 keeps the file's rate. With equal rates no resampler is created
            // and Resample passes the samples straight on.
            sampleRate_ = audioRate > 0 ? audioRate : sourceRate_;
            if (sampleRate_ != sourceRate_) {
                const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
                const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
                soxr_error_t failed = nullptr;
                // One channel, because Decode mixes to mono before it resamples.
                resampler_ = soxr_create(sourceRate_, sampleRate_, 1, &failed, &io, &quality, nullptr);
                if (failed || !resampler_) return Fail(error, "its audio cannot be resampled");
            }
        }
        width_ = par->width;
        height_ = par->height;
        timeBase_ = stream->time_base;
        return true;
    }

    // Queued items go out before the end or an error is reported, so what was read ahead of a read
    // error still reaches the caller. The loop is needed because a packet may add nothing, for
    // instance one of another stream.
    bool Next(MediaItem& item) override {
        while (pending_.empty()) {
            if (finished_ || !error_.empty()) return false;
            Pump();
        }
        item = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }
    const std::string& error() const override { return error_; }
    int64_t durationMs() const override { return durationMs_; }
    int audioRate() const override { return sampleRate_; }

private:
    bool Fail(std::string& error, const std::string& what) {
        error = path_ + ": " + what;
        return false;
    }

    // Reads one packet (or ends the file) and turns it into pending items.
    void Pump() {
        const int rc = lav_->av_read_frame(format_, packet_);
        if (rc == AVERROR_EOF) {
            EndOfFile();
            return;
        }
        // Sets error_ but not finished_, and does not drain the decoder or the filter; Next stops
        // on error_ alone.
        if (rc < 0) {
            error_ = path_ + ": read error: " + AvError(rc);
            return;
        }
        if (packet_->stream_index == stream_) {
            if (kind_ == MediaKind::Audio)
                Decode(packet_);
            else if (filter_)
                Filter(packet_);
            else
                AddPicture(*packet_);
        }
        // Needed on each path, or the packet's data would leak. After a successful
        // av_bsf_send_packet the packet is already blank, and unreferencing it again does no harm.
        av_packet_unref(packet_);
    }

    // The null packets make decoder and filter give up what they still hold. Collect never leaves
    // a full frame in samples_, so the resize can only grow it: with 500 samples left at 48000 Hz,
    // 460 zeros fill the frame to 960.
    void EndOfFile() {
        if (kind_ == MediaKind::Audio) {
            Decode(nullptr);
            if (!samples_.empty()) {
                samples_.resize(static_cast<size_t>(FrameSamples()), 0);
                EmitAudioFrame();
            }
        } else if (filter_) {
            Filter(nullptr);
        }
        finished_ = true;
    }

    // A null packet marks the end of the stream. The filter may return any number of packets for
    // one it is given, so it is read until it has no more; a packet it refuses is skipped.
    void Filter(AVPacket* packet) {
        if (av_bsf_send_packet(filter_, packet) < 0) return;
        AVPacket* out = av_packet_alloc();
        if (!out) return;
        while (av_bsf_receive_packet(filter_, out) == 0) {
            AddPicture(*out);
            av_packet_unref(out);
        }
        av_packet_free(&out);
    }

    int64_t TimeMs(const AVPacket& packet) {
        // AddPicture raises frames_ only after this call, so the first picture is at 0; at 25
        // pictures a second the fourth is at 3 * 1000 / 25 = 120 ms.
        if (timedByFrameCount_) return std::llround(static_cast<double>(frames_) * 1000.0 / frameRate_);
        // Decoding order: the recorder writes samples in the order they come.
        int64_t ts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
        if (ts == AV_NOPTS_VALUE) return std::llround(static_cast<double>(frames_) * 1000.0 / frameRate_);
        // The first timestamp becomes time zero. With a time base of 1/90000 and a first value of
        // 90000, 93000 gives 3000 ticks, or 33 ms.
        if (firstTs_ == AV_NOPTS_VALUE) firstTs_ = ts;
        return av_rescale_q(ts - firstTs_, timeBase_, AVRational{1, 1000});
    }

    void AddPicture(const AVPacket& packet) {
        if (packet.size <= 0) return;
        // Copying the picture and growing the queue can throw; the catch turns that into error_,
        // so Next ends with a message and no exception leaves it.
        try {
            MediaItem item;
            item.timeMs = TimeMs(packet);
            item.bytes.assign(packet.data, packet.data + packet.size);
            if (filter_) ParameterSetsFirst(item.bytes);
            item.width = width_;
            item.height = height_;
            item.rawFormat = rawFormat_;
            item.frameRate = static_cast<float>(frameRate_);
            pending_.push_back(std::move(item));
            ++frames_;
        } catch (const std::bad_alloc&) {
            error_ = path_ + ": out of memory";
        }
    }

    // 20 ms, the frame the recorder takes.
    int FrameSamples() const { return sampleRate_ / 50; }

    void Decode(AVPacket* packet) {
        // With a null packet an error is passed over, so that frames still in the decoder are
        // fetched all the same.
        if (avcodec_send_packet(decoder_, packet) < 0 && packet) return;  // a damaged packet is skipped
        std::vector<float> mono;
        while (avcodec_receive_frame(decoder_, frame_) == 0) {
            const int channels = std::max(1, frame_->ch_layout.nb_channels);
            // Only frames at the rate found in Open are used, because the resampler was created
            // for that rate.
            if (frame_->sample_rate == sourceRate_) {
                mono.resize(static_cast<size_t>(frame_->nb_samples));
                for (int i = 0; i < frame_->nb_samples; ++i) {
                    float sum = 0.0f;
                    for (int c = 0; c < channels; ++c) sum += SampleAt(*frame_, c, i);
                    // The mean, not the sum, keeps the mix within range: 0.5 and -0.1 give 0.2.
                    mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
                }
                Resample(mono.data(), mono.size());
            }
            av_frame_unref(frame_);
        }
        // Only at the end of the file, after the last decoded frame was handed over, since the
        // resampler takes no more input after its flush.
        if (!packet) Resample(nullptr, 0);
    }

    // Takes mono samples at the file's rate (null: the end) into the recording's rate.
    void Resample(const float* in, size_t count) {
        // Without a resampler nothing is held back, so the final null call has nothing to do.
        if (!resampler_) {
            if (in) Collect(in, count);
            return;
        }
        float out[4096];
        size_t used = 0;
        // soxr may take only part of the input or fill the whole output buffer, so input is
        // offered from used onwards until all is taken. A null input tells it that the stream
        // ended; the loop then runs until a call produces nothing.
        do {
            size_t consumed = 0, produced = 0;
            if (soxr_process(resampler_, in ? in + used : nullptr, in ? count - used : 0, &consumed, out,
                             sizeof out / sizeof out[0], &produced) != nullptr)
                return;
            used += consumed;
            Collect(out, produced);
            if (!in && produced == 0) return;
        } while (!in || used < count);
    }

    void Collect(const float* in, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            // Resampling can overshoot full scale. Without the clamp 1.1 would become 36044, which
            // does not fit 16 bits.
            samples_.push_back(static_cast<int16_t>(std::lrint(std::clamp(in[i], -1.0f, 1.0f) * 32767.0f)));
            // Checked after each sample, so a frame has exactly FrameSamples() samples and the
            // rest waits in samples_ for the next call.
            if (samples_.size() == static_cast<size_t>(FrameSamples())) EmitAudioFrame();
        }
    }

    void EmitAudioFrame() {
        MediaItem item;
        // Derived from the count of all samples so far, so rounding does not add up. At 11025 Hz a
        // frame has 220 samples; the second starts at 220 * 1000 / 11025 = 19 ms, the third at 39
        // ms.
        item.timeMs = emittedSamples_ * 1000 / sampleRate_;
        item.channels = 1;
        item.sampleRate = sampleRate_;
        // Two bytes a sample, in the machine's byte order: 960 samples take 1920 bytes.
        item.bytes.resize(samples_.size() * 2);
        std::memcpy(item.bytes.data(), samples_.data(), item.bytes.size());
        emittedSamples_ += static_cast<int64_t>(samples_.size());
        samples_.clear();
        pending_.push_back(std::move(item));
    }

    MediaKind kind_ = MediaKind::H264;
    std::string path_;
    // Points to the table shared by the process; not owned.
    const Libavformat* lav_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVBSFContext* filter_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    AVRational timeBase_{1, 1000};
    double frameRate_ = 25.0;
    bool timedByFrameCount_ = false;
    // AV_NOPTS_VALUE until a picture with a timestamp has come.
    int64_t firstTs_ = AV_NOPTS_VALUE;
    // Pictures queued so far; the clock for streams without timestamps.
    int64_t frames_ = 0;
    int width_ = 0, height_ = 0, rawFormat_ = 0;
    int64_t durationMs_ = 0;
    // audio
    int64_t emittedSamples_ = 0;
    int sourceRate_ = 0, sampleRate_ = 0;
    soxr_t resampler_ = nullptr;
    // Mono samples at sampleRate_ that do not yet fill a frame.
    std::vector<int16_t> samples_;
    std::deque<MediaItem> pending_;
    bool finished_ = false;
    // Once this is set, Next returns false as soon as the queue is empty.
    std::string error_;
};

}  // namespace

std::unique_ptr<MediaFileReader> MediaFileReader::Open(const std::string& path, MediaKind kind, int audioRate,
                                                       std::string& error) {
    std::unique_ptr<LibavReader> reader(new (std::nothrow) LibavReader);
    if (!reader) {
        error = path + ": out of memory";
        return nullptr;
    }
    // Returning null destroys the reader, which releases whatever Open had acquired; error was
    // already filled in by Fail.
    if (!reader->Open(path, kind, audioRate, error)) return nullptr;
    return reader;
}

}  // namespace mctool
