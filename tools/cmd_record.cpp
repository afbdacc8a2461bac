// mctool record OUT --video[=STREAM] FILE ... --audio FILE ... [--share[=STREAM] FILE] [--raw[=STREAM] FILE]
//               [--realtime] [--force] [--quiet]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "commands.h"
#include "media_file_reader.h"
#include "mediaconverter/mediaconverter.h"

namespace mctool {
namespace {

// Feeds media files into a recorder as if they were the live sources of a meeting, then closes it
// and prints its summary. RunRecord turns the arguments into a list of Input entries, opens a
// reader for each and reads one item ahead. Its main loop then repeatedly picks the input whose
// waiting item is earliest, hands it to Put and refills that input. File times are shifted by one
// common base onto the recorder's clock, either in step with real time or laid into the past.
// Ctrl-C, a failed put and a read error leave the loop early, but Close runs on these paths too.
const char kHelp[] =
    "usage: mctool record OUT [--video[=STREAM] FILE]... [--share[=STREAM] FILE]... [--raw[=STREAM] FILE]...\n"
    "                         [--audio FILE]... [--realtime] [--force] [--quiet]\n"
    "\n"
    "Records a meeting from media files into OUT, as a client would while the meeting runs, and\n"
    "prints the JSON summary the recording returns on its last line.\n"
    "  --video FILE   a camera: H.264 as an Annex-B stream (.h264) or the H.264 track of an MP4;\n"
    "                 the first goes to video_send, the second to video_recv\n"
    "  --share FILE   a screen share in the same forms; share_send, then share_recv, ...\n"
    "  --raw FILE     raw pictures (Y4M) that the library encodes; on the first free camera stream\n"
    "  =STREAM        names the stream: video_send, video_recv, share_send, share_recv,\n"
    "                 share_legacy, share_file\n"
    "  --audio FILE   an audio input (WAV, MP3, the audio of an MP4, ...), up to three, mixed\n"
    "  --realtime     feed the media at its own pace instead of as fast as possible (always so\n"
    "                 with --raw, whose pictures wait for the encoder in a short queue)\n"
    "  --force        replace OUT if it exists\n"
    "  --quiet        no progress line\n"
    "Times come from the files' own timing: container timestamps, the frame rate of a raw stream,\n"
    "the sample count of audio. Ctrl-C stops feeding and closes the recording, which stays playable.\n"
    "Exit codes: 0 recorded, 1 failed, 2 usage.\n";

// Ties a stream name accepted after = on the command line to the stream index the recorder
// expects.
struct StreamName {
    const char* name;
    int index;
};
constexpr StreamName kStreams[] = {{"share_send", STREAM_SHARE_SEND},     {"share_recv", STREAM_SHARE_RECV},
                                   {"share_legacy", STREAM_SHARE_LEGACY}, {"share_file", STREAM_SHARE_FILE},
                                   {"video_recv", STREAM_VIDEO_RECV},     {"video_send", STREAM_VIDEO_SEND}};
// The order in which inputs without a stream name are given one. Only these two are tried for
// --video and --raw, so a third unnamed camera is refused, not put on a share stream.
constexpr int kCameraOrder[] = {STREAM_VIDEO_SEND, STREAM_VIDEO_RECV};
constexpr int kShareOrder[] = {STREAM_SHARE_SEND, STREAM_SHARE_RECV, STREAM_SHARE_LEGACY, STREAM_SHARE_FILE};
constexpr int kMaxAudioInputs = 3;
// The recorder's clock (CLOCK_MONOTONIC, ms): it ends each stream's last sample at Close by it.
int64_t RecorderClockMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One source file and its place in the merge. While ended is false, next holds an item that was
// read but not yet put; once ended is true, next must not be used. The reader is owned through a
// unique_ptr, so an Input can be moved but not copied.
struct Input {
    std::string path;
    MediaKind kind = MediaKind::H264;
    int index = -1;  // stream index, or audio input index
    std::unique_ptr<MediaFileReader> reader;
    MediaItem next;
    bool ended = false;
};

int StreamByName(const std::string& name) {
    for (const StreamName& s : kStreams)
        if (name == s.name) return s.index;
    return -1;
}

// Puts one item; a put the library could not queue yet is tried again once the worker caught up.
int32_t Put(IVyrMediaRecord& record, const Input& input, const MediaItem& item, int64_t baseMs) {
    const uint32_t timestamp = static_cast<uint32_t>(baseMs + item.timeMs);
    const uint32_t length = static_cast<uint32_t>(item.bytes.size());
    for (int attempt = 0;; ++attempt) {
        int32_t rc = RC_OK;
        if (input.kind == MediaKind::Audio) {
            // Audio items are declared as 16 bit samples, while channels and rate are taken from
            // the item itself.
            const AudioSampleFormat format{0, item.channels, item.sampleRate, 16, 0};
            rc = record.PutAudioSample(timestamp, &format, item.bytes.data(), length, input.index);
        } else if (input.kind == MediaKind::RawPictures) {
            const RawVideoInfo info{item.rawFormat, item.width, item.height, item.frameRate, 0};
            rc = record.PutRawVideoSample(timestamp, &info, item.bytes.data(), length, input.index);
        } else {
            VideoSampleInfo info{};
            // One item goes in with one call, so it is also the end of its sample.
            info.endOfSample = 1;
            info.width = static_cast<uint32_t>(item.width);
            info.height = static_cast<uint32_t>(item.height);
            rc = record.PutVideoFrame(timestamp, &info, item.bytes.data(), length, input.index);
        }
        // Only a full queue leads to another try. With 5 ms between tries and 2000 of them the
        // wait lasts at least 10 s; after that the not-queued code is returned, and the caller
        // treats it like any other refusal.
        if (rc != RC_SAMPLE_NOT_QUEUED || attempt >= 2000) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// How long an input runs on the recording's time axis. Video is read through once (packets only,
// nothing is decoded), since a raw stream's length is otherwise only a guess from its bit rate.
int64_t LengthMs(const Input& input) {
    if (input.kind == MediaKind::Audio) return input.reader->durationMs();
    std::string error;
    // A second reader does the scan, so input.reader stays at the beginning for the recording
    // itself.
    std::unique_ptr<MediaFileReader> scan = MediaFileReader::Open(input.path, input.kind, 0, error);
    int64_t last = 0;
    MediaItem item;
    float frameRate = 0.0f;
    while (scan && scan->Next(item)) {
        // Taking the maximum means items need not come in time order.
        last = std::max(last, item.timeMs);
        frameRate = item.frameRate;
    }
    // The last item's time is where it starts, so one frame is added for how long it shows: at 25
    // fps, a last picture at 960 ms gives 960 + 40 = 1000. Without a known frame rate, 40 ms is
    // assumed.
    return last + (frameRate > 0 ? static_cast<int64_t>(1000 / frameRate) : 40);
}

}  // namespace

// Works in three stages: parse the arguments, open and check the inputs, then create the recorder
// and feed it. The order matters, since a bad argument or an unreadable input returns before the
// recording has been opened.
int RunRecord(Arguments& args) {
    if (args.WantsHelp()) return PrintHelp(kHelp, true);
    std::string out;
    bool realtime = false, force = false, quiet = false;
    std::vector<Input> inputs;
    // Indexed by stream constant, so those used in the tables above must stay below STREAM_NONE.
    bool usedStream[STREAM_NONE] = {};
    int audioInputs = 0;
    while (!args.Done()) {
        const std::string arg = args.Take();
        const size_t eq = arg.find('=');
        // Without an = sign, find gives npos and substr returns the whole argument;
        // --video=video_recv is cut to --video, and the name is read from arg further down.
        const std::string option = arg.substr(0, eq);
        if (option == "--video" || option == "--share" || option == "--raw" || option == "--audio") {
            if (args.Done()) {
                PrintError("record", option + " needs a file");
                return kExitUsage;
            }
            Input input;
            input.path = args.Take();
            input.kind =
                option == "--audio" ? MediaKind::Audio : (option == "--raw" ? MediaKind::RawPictures : MediaKind::H264);
            if (option == "--audio") {
                if (eq != std::string::npos) {
                    PrintError("record", "--audio takes no stream name");
                    return kExitUsage;
                }
                if (audioInputs == kMaxAudioInputs) {
                    PrintError("record", "at most three --audio inputs");
                    return kExitUsage;
                }
                // Audio inputs are numbered from 0 in command-line order, a numbering separate
                // from the stream indexes.
                input.index = audioInputs++;
            } else if (eq != std::string::npos) {
                input.index = StreamByName(arg.substr(eq + 1));
                if (input.index < 0) {
                    PrintError("record", "unknown stream '" + arg.substr(eq + 1) + "' (see --help)");
                    return kExitUsage;
                }
            } else {
                // Only --share takes from the share order; --raw counts as a camera.
                const bool share = option == "--share";
                for (int stream : share ? std::vector<int>(std::begin(kShareOrder), std::end(kShareOrder))
                                        : std::vector<int>(std::begin(kCameraOrder), std::end(kCameraOrder)))
                    if (!usedStream[stream]) {
                        input.index = stream;
                        break;
                    }
                if (input.index < 0) {
                    PrintError("record", std::string("no free ") + (share ? "share" : "camera") + " stream for " +
                                             input.path + ": name one with " + option + "=STREAM");
                    return kExitUsage;
                }
            }
            if (input.kind != MediaKind::Audio) {
                // Catches a named stream that is already taken, whether by name or by default:
                // --video a --video=video_send b is refused, because a already took video_send.
                // With the named one first, the unnamed one moves on to video_recv.
                if (usedStream[input.index]) {
                    PrintError("record", "two inputs on the same stream (" + arg + " " + input.path + ")");
                    return kExitUsage;
                }
                usedStream[input.index] = true;
            }
            // Moved because the reader pointer inside cannot be copied.
            inputs.push_back(std::move(input));
        } else if (arg == "--realtime") {
            realtime = true;
        } else if (arg == "--force") {
            force = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            PrintError("record", "unknown option " + arg);
            return PrintHelp(kHelp, false);
        } else if (out.empty()) {
            out = arg;
        } else {
            PrintError("record", "one output only (" + out + ", " + arg + ")");
            return kExitUsage;
        }
    }
    if (out.empty() || inputs.empty()) return PrintHelp(kHelp, false);

    av_log_set_level(AV_LOG_ERROR);  // what reading the inputs says, short of errors, is noise here
    // Every input is opened and checked before the recording is created.
    if (const std::string problem = CheckWritableDestination(out, force); !problem.empty()) {
        PrintError("record", problem);
        return kExitFailed;
    }
    int64_t lengthMs = 0;
    int audioRate = 0;  // the first audio input's; the others are resampled to it
    // Runs in command-line order, which decides the audio rate: the first audio input is opened
    // with rate 0 and keeps its own, and later ones are opened with that rate.
    for (Input& input : inputs) {
        std::string problem = CheckReadableFile(input.path);
        if (problem.empty()) input.reader = MediaFileReader::Open(input.path, input.kind, audioRate, problem);
        if (!input.reader) {
            PrintError("record", problem);
            return kExitFailed;
        }
        // Must come before the length is measured below, since real-time feeding needs no length
        // and the scan of the file can then be skipped.
        if (input.kind == MediaKind::RawPictures) realtime = true;
        if (input.kind == MediaKind::Audio && audioRate == 0) audioRate = input.reader->audioRate();
        // The longest input sets the length, because it decides how far into the past the
        // recording has to be laid.
        if (!realtime) lengthMs = std::max(lengthMs, LengthMs(input));
        // Reads the first item ahead so that the merge has a time to compare. A file without items
        // is simply ended; the error text tells that apart from a failed read.
        input.ended = !input.reader->Next(input.next);
        if (!input.reader->error().empty()) {
            PrintError("record", input.reader->error());
            return kExitFailed;
        }
    }

    IVyrMediaRecord* record = nullptr;
    if (CreateMediaRecord(&record) != RC_OK || !record) {
        PrintError("record", "the library could not create a recorder");
        return kExitFailed;
    }
    if (record->Open(out.c_str(), 0) != RC_OK) {
        PrintError("record", out + ": cannot be created");
        record->ReleaseReference();
        return kExitFailed;
    }
    // Tells the recorder how many inputs to mix before the first sample is put; left out when
    // there is no audio.
    if (audioInputs > 0) record->SetAudioMixCount(static_cast<uint32_t>(audioInputs));
    // From here on Ctrl-C is seen by the loop through Interrupted(), so the recording can be
    // closed in order.
    InstallInterruptHandler();

    std::string failure;
    int64_t shownMs = -1, reachedMs = 0;
    const auto start = std::chrono::steady_clock::now();
    // File times map onto the recorder's clock. In real time they run with it; fed as fast as
    // possible they are laid into the past, so that the clock at Close is after every sample.
    const int64_t baseMs = RecorderClockMs() - (realtime ? 0 : lengthMs);
    for (;;) {
        if (Interrupted()) break;
        // The input whose next item is earliest; audio first at equal times, as a client's
        // capture would deliver it.
        Input* earliest = nullptr;
        // A linear search over the waiting items, merging the inputs by time. At equal times audio
        // replaces the current choice: with video and audio both at 40 ms, audio goes first.
        // Between two videos the one listed first stays ahead.
        for (Input& input : inputs) {
            if (input.ended) continue;
            if (!earliest || input.next.timeMs < earliest->next.timeMs ||
                (input.next.timeMs == earliest->next.timeMs && input.kind == MediaKind::Audio))
                earliest = &input;
        }
        if (!earliest) break;
        reachedMs = earliest->next.timeMs;
        // Waits for an absolute point, so the time spent in Put or in reading does not slow the
        // pace; a late item is put at once.
        if (realtime) std::this_thread::sleep_until(start + std::chrono::milliseconds(reachedMs));
        const int32_t rc = Put(*record, *earliest, earliest->next, baseMs);
        // Kept apart from other codes so that the message names the output file and not the input
        // whose item happened to be next.
        if (rc == RC_WRITE_FAILED) {
            failure = out + ": writing the recording failed";
            break;
        }
        if (rc != RC_OK) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(rc));
            failure = earliest->path + ": the recorder refused a sample (" + code + ")";
            break;
        }
        // Only the input just used is advanced; the others keep their waiting items for the next
        // comparison.
        earliest->ended = !earliest->reader->Next(earliest->next);
        // A video input that ends is paused, as a client stops a share: its last picture ends now.
        if (earliest->ended && earliest->kind != MediaKind::Audio) record->ResetVideoStream(earliest->index, true);
        // Next returns false both at the end of a file and on a read error, so the error text has
        // to be checked to tell the two apart.
        if (!earliest->reader->error().empty()) {
            failure = earliest->reader->error();
            break;
        }
        // Redraws once per second of media time, not per item: going from 1980 to 2000 ms prints,
        // going on to 2020 ms does not.
        if (!quiet && reachedMs / 1000 != shownMs / 1000) {
            shownMs = reachedMs;
            if (lengthMs > 0)
                std::printf("\r  recording %5.1f s of %.1f s", reachedMs / 1000.0, lengthMs / 1000.0);
            else
                std::printf("\r  recording %5.1f s", reachedMs / 1000.0);
            std::fflush(stdout);
        }
    }
    if (!quiet) std::printf("\n");
    const char* summary = record->Close();
    // Copied before the reference is released, because the text may belong to the recorder.
    const std::string summaryText = summary ? summary : "";
    record->ReleaseReference();
    if (Interrupted())
        std::printf("interrupted at %.1f s; the recording was closed and is playable: %s\n", reachedMs / 1000.0,
                    out.c_str());
    std::printf("%s\n", summaryText.c_str());
    // Reported after the summary, which is printed even when feeding failed, as the recording was
    // still closed.
    if (!failure.empty()) {
        PrintError("record", failure);
        return kExitFailed;
    }
    // An interrupted recording returns the failed code, so a script can tell it from one that
    // reached the end of its inputs.
    return Interrupted() ? kExitFailed : kExitOk;
}

}  // namespace mctool
