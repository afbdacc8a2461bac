/*
 * Gives the tests their common tools: running shell commands, making and caching media, splitting
 * H.264 byte streams, checking files and JSON, reading recordings back and capturing trace lines.
 * External programs are started through Run, whose exit status and captured output the other
 * helpers interpret. IndexAnnexB is the one stream parser; SplitNalUnits and SplitAccessUnits copy
 * the spans it finds, and the helpers after them pick or repack those NAL units. State that
 * outlives a call is the media cache on disk and the library loaded once by LoadHostLibrary.
 */
#include "test_support.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "annexb_start_code.h"
#include "mp4_file.h"
#include "mp4file/mp4file.h"

namespace mctest {

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Single quotes keep the shell from expanding the path; the path must not contain a single quote
// itself.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

}  // namespace

// Standard output comes through the pipe while standard error goes to a temporary file. With just
// one pipe to drain, a command that writes a lot to both cannot block on the one not being read.
RunResult Run(const std::string& command) {
    char errPath[] = "/tmp/mctest_err_XXXXXX";
    int fd = mkstemp(errPath);
    // Only the unique name is needed; the shell opens the file again for the redirection.
    if (fd >= 0) close(fd);
    RunResult result;
    // The redirection stands at the end, so in a pipeline or list of commands it covers the last
    // one only.
    FILE* pipe = popen((command + " 2>" + errPath).c_str(), "r");
    if (!pipe) return result;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    // An exit code of 0 to 255, or -1 when the process was ended by a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = Slurp(errPath);
    unlink(errPath);
    return result;
}

// Errors follow the whole of the normal output, so the order in which the two were written is
// lost.
CommandResult RunCommand(const std::string& command) {
    RunResult run = Run(command);
    return {run.status, run.out + run.err};
}

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/mctest_XXXXXX";
    const char* made = mkdtemp(pattern);
    // If no directory can be made, the shared /tmp is used, and the destructor tests for that name
    // so as not to delete it.
    dir_ = made ? made : "/tmp";
}

ScratchDir::~ScratchDir() {
    // MCTEST_KEEP=1 keeps the files of a failing test for a look.
    if (std::getenv("MCTEST_KEEP")) {
        // Only the presence of the variable counts, so MCTEST_KEEP=0 keeps the files too.
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
        return;
    }
    if (dir_ != "/tmp") Run("rm -rf " + Quote(dir_));
}

Bytes ReadFileBytes(const std::string& path) {
    std::string text = Slurp(path);
    return Bytes(text.begin(), text.end());
}

// Makes the named file on first use and finds it in the cache afterwards. A name that is not in
// the table gives "" without running ffmpeg.
std::string Fixture(const std::string& name) {
    static const std::map<std::string, std::string> kRecipes = {
        {"camera_720p.h264",
         "-f lavfi -i testsrc2=size=1280x720:rate=30 -t 2 -c:v libx264 -preset veryfast -profile:v baseline "
         "-bf 0 -g 15 -pix_fmt yuv420p"},
        // Noise over the test picture stands for detailed screen content: at this quality the
        // keyframes are near 1.2 MB, twice the nominal sample buffer of the picture size.
        {"screen_1080p.h264",
         "-f lavfi -i testsrc2=size=1920x1080:rate=15,noise=alls=20 -t 2 -c:v libx264 -preset superfast "
         "-profile:v high -qp 22 -bf 0 -g 10 -x264-params slices=4 -pix_fmt yuv420p"},
        {"small_240p.h264",
         "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 12 -c:v libx264 -preset veryfast "
         "-profile:v baseline -bf 0 -g 6 -pix_fmt yuv420p"},
    };
    const auto recipe = kRecipes.find(name);
    if (recipe == kRecipes.end()) return "";
    return CachedMedia(std::string(MC_FIXTURE_DIR) + "/" + name, recipe->second);
}

// Any non-empty file already at the path is returned as it is. Changed arguments therefore take
// effect only after the old file is deleted or the path is changed.
std::string CachedMedia(const std::string& path, const std::string& ffmpegArguments) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) Run("mkdir -p " + Quote(path.substr(0, slash)));
    // Made under a private name and renamed, so a parallel process never sees half a file.
    const size_t dot = path.rfind('.');
    // ffmpeg chooses the output format by extension, so the temporary name must end in the same
    // one. A dot in a directory name does not count: in "/a.b/clip" the dot is at 2 and the slash
    // at 4, which gives "". Without a slash, npos + 1 wraps to 0 and any dot is accepted.
    const std::string extension = dot == std::string::npos || dot < slash + 1 ? "" : path.substr(dot);
    const std::string tmp = path + ".tmp" + std::to_string(getpid()) + extension;
    RunResult r = Run("ffmpeg -nostdin -y -v error " + ffmpegArguments + " -threads 2 " + Quote(tmp));
    if (r.status != 0) {
        std::fprintf(stderr, "ffmpeg failed for %s: %s\n", path.c_str(), r.err.c_str());
        unlink(tmp.c_str());
        return "";
    }
    // Both names are in one directory, so the rename replaces the target in one step; if two
    // processes made the file, the later one wins.
    rename(tmp.c_str(), path.c_str());
    return path;
}

namespace {

// Types 1 to 5 carry coded slice data; 5 is a slice of an IDR picture.
bool IsSlice(uint8_t type) { return type >= 1 && type <= 5; }

}  // namespace

// Works in two passes: the first finds the bounds of each NAL unit, the second groups the units
// into access units. The spans are offsets into s and copy nothing, so they are meaningful only
// with that buffer. Bytes before the first start code belong to no span, and a stream without
// start codes leaves both lists empty.
void IndexAnnexB(const uint8_t* s, size_t size, AnnexBIndex& out) {
    out.nals.clear();
    out.units.clear();
    vyr::StartCode code = vyr::FindStartCode(s, 0, size);
    while (code.length != 0) {
        const size_t start = code.position + code.length;
        const vyr::StartCode next = vyr::FindStartCode(s, start, size);
        size_t end = next.length != 0 ? next.position : size;
        // Trailing zero bytes belong to the next start code, not to the NAL unit.
        while (end > start && s[end - 1] == 0) --end;
        out.nals.push_back({code.position, start, end});
        code = next;
    }
    // Tells whether the current access unit already holds slice data; until it does, parameter
    // sets and SEI still belong to the picture that follows them.
    bool sliceSeen = false;
    for (size_t n = 0; n < out.nals.size(); ++n) {
        const NalSpan& nal = out.nals[n];
        const size_t length = nal.end - nal.start;
        // An empty NAL unit has no header byte to read; type 0 makes it neither a slice nor a
        // boundary.
        const uint8_t type = length != 0 ? s[nal.start] & 0x1f : 0;
        // first_mb_in_slice is the first ue(v) after the header: 0 is coded as a single 1 bit.
        const bool firstSlice = IsSlice(type) && length > 1 && (s[nal.start + 1] & 0x80);
        // After a slice, an SEI, SPS, PPS or delimiter (6 to 9) or the first slice of a picture
        // opens a new unit. SPS, PPS, IDR, SEI, P thus becomes {SPS, PPS, IDR} and {SEI, P}, while
        // further slices of one picture stay together.
        if (out.units.empty() || (sliceSeen && ((type >= 6 && type <= 9) || firstSlice))) {
            if (!out.units.empty()) out.units.back().frameEnd = nal.codeStart;
            // The end is provisional: the next unit moves it back to its own start code, and the
            // last unit keeps the end of the stream.
            out.units.push_back({nal.codeStart, size, n, 0});
            sliceSeen = false;
        }
        sliceSeen = sliceSeen || IsSlice(type);
        ++out.units.back().nalCount;
    }
}

std::vector<Bytes> SplitNalUnits(const Bytes& stream) {
    AnnexBIndex index;
    IndexAnnexB(stream.data(), stream.size(), index);
    std::vector<Bytes> nals;
    nals.reserve(index.nals.size());
    for (const NalSpan& span : index.nals)
        nals.emplace_back(stream.begin() + static_cast<long>(span.start), stream.begin() + static_cast<long>(span.end));
    return nals;
}

// Each unit gets two views of the same bytes: frame is the unbroken stretch with its start codes,
// nals the separate payloads without them.
std::vector<AccessUnit> SplitAccessUnits(const Bytes& stream) {
    AnnexBIndex index;
    IndexAnnexB(stream.data(), stream.size(), index);
    std::vector<AccessUnit> units(index.units.size());
    for (size_t u = 0; u < units.size(); ++u) {
        const AccessUnitSpan& span = index.units[u];
        units[u].frame.assign(stream.begin() + static_cast<long>(span.frameStart),
                              stream.begin() + static_cast<long>(span.frameEnd));
        units[u].nals.reserve(span.nalCount);
        for (size_t n = span.firstNal; n < span.firstNal + span.nalCount; ++n)
            units[u].nals.emplace_back(stream.begin() + static_cast<long>(index.nals[n].start),
                                       stream.begin() + static_cast<long>(index.nals[n].end));
    }
    return units;
}

// Leaves out SEI (type 6) and puts a length before each remaining NAL unit; parameter sets stay in
// the sample.
Bytes RecordedSample(const AccessUnit& unit) {
    std::vector<Bytes> stored;
    for (const Bytes& nal : unit.nals)
        if (NalType(nal) != 6) stored.push_back(nal);
    return LengthPrefixed(stored);
}

bool IsKeyframe(const AccessUnit& unit) {
    for (const Bytes& nal : unit.nals)
        if (NalType(nal) == 5) return true;
    return false;
}

// Looks in the first access unit only, so a NAL unit of this type that first appears later gives
// an empty result.
Bytes FirstNal(const std::vector<AccessUnit>& units, uint8_t type) {
    if (units.empty()) return {};
    for (const Bytes& nal : units[0].nals)
        if (NalType(nal) == type) return nal;
    return {};
}

// Writes four-byte start codes throughout, so a stream that used three-byte codes does not come
// back byte for byte after splitting.
Bytes AnnexB(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

Bytes LengthPrefixed(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        // The length is big-endian and excludes its own four bytes: 300 bytes are announced as 00
        // 00 01 2C.
        const uint32_t n = static_cast<uint32_t>(nal.size());
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// Passthrough keeps ffmpeg from repeating or dropping frames to hold a steady rate, so there is
// one hash per decoded frame. An empty list can also mean that ffmpeg failed.
std::vector<std::string> FrameMd5(const std::string& file, int streamIndex) {
    RunResult r = Run("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:" + std::to_string(streamIndex) +
                      " -fps_mode passthrough -f framemd5 -");
    std::vector<std::string> hashes;
    if (r.status != 0) return hashes;
    std::stringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last comma-separated column, after the stream, timestamps, duration and
        // size.
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ', comma + 1);
        hashes.push_back(start == std::string::npos ? "" : line.substr(start));
    }
    return hashes;
}

// The listing itself is thrown away; asking for the packets makes ffprobe read through the file,
// so that warnings about later data appear as well.
std::string ProbeComplaints(const std::string& file) {
    RunResult r = Run("ffprobe -v warning -show_format -show_streams -show_packets " + Quote(file) + " >/dev/null");
    if (r.status != 0) r.err += "ffprobe exit status " + std::to_string(r.status);
    return r.err;
}

// With an empty list no -map is given and ffmpeg chooses the streams itself. The encoder time base
// of -1 takes over the input's, so close timestamps are not rounded together and reported as
// errors.
std::string DecodeComplaints(const std::string& file, const std::vector<int>& videoStreams) {
    std::string maps;
    for (int index : videoStreams) maps += " -map 0:" + std::to_string(index);
    RunResult r =
        Run("ffmpeg -nostdin -v error -i " + Quote(file) + maps + " -fps_mode passthrough -enc_time_base -1 -f null -");
    if (r.status != 0) r.err += "ffmpeg exit status " + std::to_string(r.status);
    return r.err;
}

namespace {

// A strict RFC 8259 checker (UTF-8 included), so the tests do not trust the writer's own idea
// of what JSON is.
class JsonChecker {
public:
    // One value must use up the whole text, so anything after it fails. No rule skips white space,
    // so only compact text passes.
    static bool Valid(std::string_view text) {
        JsonChecker checker(text);
        return checker.Value(0) && checker.pos_ == text.size();
    }

private:
    explicit JsonChecker(std::string_view text) : text_(text) {}

    // Going through unsigned char keeps bytes from 0x80 up positive, which leaves -1 to mean the
    // end of the text alone.
    int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    // Moves on only when the character matches, so a call whose result is ignored reads an
    // optional character.
    bool Eat(char c) { return Peek() == static_cast<unsigned char>(c) && (++pos_, true); }
    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    size_t Digits() {
        const size_t start = pos_;
        while (Peek() >= '0' && Peek() <= '9') ++pos_;
        return pos_ - start;
    }

    bool Value(int depth) {
        // Bounds the recursion: the outermost value has depth 0, so 33 nested empty arrays pass
        // and 34 fail.
        if (depth > 32) return false;
        switch (Peek()) {
            case '{':
                return Members(depth);
            case '[':
                return Elements(depth);
            case '"':
                return String();
            case 't':
                return Literal("true");
            case 'f':
                return Literal("false");
            case 'n':
                return Literal("null");
            default:
                return Number();
        }
    }
    bool Members(int depth) {
        Eat('{');
        if (Eat('}')) return true;
        do {
            // A name is required after each comma, which rejects {"a":1,}. Repeated names are
            // accepted.
            if (!String() || !Eat(':') || !Value(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
    }
    bool Elements(int depth) {
        Eat('[');
        if (Eat(']')) return true;
        do {
            if (!Value(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
    }
    bool Number() {
        Eat('-');
        // A leading zero ends the integer part. In "01" the number stops after the 0, and the
        // caller then fails on the 1 it did not expect.
        if (!Eat('0') && Digits() == 0) return false;
        if (Eat('.') && Digits() == 0) return false;
        if (Eat('e') || Eat('E')) {
            Eat('+') || Eat('-');
            return Digits() > 0;
        }
        return true;
    }
    bool String() {
        if (!Eat('"')) return false;
        for (;;) {
            const int c = Peek();
            if (c < 0x20)  // also the end of the text
                return false;
            ++pos_;
            if (c == '"') return true;
            if (c == '\\') {
                if (Eat('u')) {
                    // Only the four hex digits are checked; an escaped surrogate without its
                    // partner passes.
                    for (int i = 0; i < 4; ++i, ++pos_) {
                        if (!std::isxdigit(Peek())) return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(Peek())) == std::string_view::npos ||
                           Peek() < 0) {
                    return false;
                } else {
                    ++pos_;
                }
            } else if (c >= 0x80 && !Utf8Rest(c)) {
                return false;
            }
        }
    }
    // The lead byte is already consumed. For C3 A9 one byte follows: C3 & 1F gives 3, and 3 << 6 |
    // 29 gives E9, which is at least 80 and so valid.
    bool Utf8Rest(int lead) {
        const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (extra < 0 || lead > 0xF4) return false;
        uint32_t code = static_cast<uint32_t>(lead) & (0x3Fu >> extra);
        for (int i = 0; i < extra; ++i, ++pos_) {
            // The end of the text fails here too, since -1 & 0xC0 is 0xC0.
            if ((Peek() & 0xC0) != 0x80) return false;
            code = code << 6 | (static_cast<uint32_t>(Peek()) & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // The smallest value for each length rejects overlong forms, such as C0 80 for 0;
        // surrogates and values past 10FFFF are rejected as well.
        return code >= kSmallest[extra] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

bool IsJson(std::string_view text) { return JsonChecker::Valid(text); }

// Returns the first track with that name, or null. The pointer leads into tracks and lasts only as
// long as that vector is unchanged.
const TrackRecord* FileRecord::Find(const std::string& name) const {
    for (const TrackRecord& track : tracks)
        if (track.name == name) return &track;
    return nullptr;
}

// Copies everything out of the file before closing it, so the record does not depend on the
// library's handle. A file that cannot be opened gives a record whose opened flag is not set here.
FileRecord ReadRecording(const std::string& path) {
    FileRecord record;
    MP4FileHandle file = MP4Read(path.c_str());
    if (!file) return record;
    record.opened = true;
    record.timeScale = MP4GetTimeScale(file);
    if (char* listing = MP4Info(file, 0)) {
        record.listing = listing;
        MP4Free(listing);
    }
    // The raw handle is used as the library's own class to reach the handler code and avcC box
    // directly.
    auto* movie = static_cast<mp4file::Mp4File*>(file);
    const uint32_t count = MP4GetNumberOfTracks(file);
    for (uint32_t i = 0; i < count; ++i) {
        TrackRecord t;
        t.id = MP4FindTrackId(file, static_cast<uint16_t>(i));
        char* name = nullptr;
        if (MP4GetTrackName(file, t.id, &name)) {
            t.name = name;
            MP4Free(name);
        }
        const mp4file::Track* track = movie->FindTrack(t.id);
        // Such a track is left out of the record entirely, so tracks can hold fewer entries than
        // the file's count.
        if (!track) continue;
        const uint32_t handler = track->Handler();
        // Unpacks the code from its highest byte down: 0x76696465 becomes "vide".
        t.handler = {static_cast<char>(handler >> 24), static_cast<char>(handler >> 16),
                     static_cast<char>(handler >> 8), static_cast<char>(handler)};
        t.timeScale = MP4GetTrackTimeScale(file, t.id);
        t.width = MP4GetTrackVideoWidth(file, t.id);
        t.height = MP4GetTrackVideoHeight(file, t.id);
        t.objectType = MP4GetTrackEsdsObjectTypeId(file, t.id);
        if (track->entry.avcC) {
            const mp4file::AvcCBox& avcC = *track->entry.avcC;
            t.avc = true;
            t.profile = avcC.profile;
            t.compatibility = avcC.profileCompatibility;
            t.level = avcC.level;
            t.lengthSize = avcC.lengthSizeMinusOne + 1u;
            t.sps = avcC.sps;
            t.pps = avcC.pps;
        }
        const uint32_t samples = MP4GetTrackNumberOfSamples(file, t.id);
        // Sample numbers start at 1, unlike the track index above. A failed read ends this track
        // but keeps the samples read so far, so their number can fall short of the file's count.
        for (uint32_t id = 1; id <= samples; ++id) {
            SampleRecord s;
            uint8_t* bytes = nullptr;
            uint32_t size = 0;
            if (!MP4ReadSample(file, t.id, id, &bytes, &size, &s.time, &s.duration, nullptr, &s.sync)) break;
            s.bytes.assign(bytes, bytes + size);
            MP4Free(bytes);
            t.samples.push_back(std::move(s));
        }
        record.tracks.push_back(std::move(t));
    }
    MP4Close(file);
    return record;
}

// The library holds this object's address until the destructor runs, so the object must stay in
// place until then.
TraceCapture::TraceCapture(const TraceApi& api, int mask) : api_(api) {
    api_.setMask(mask);
    api_.setSink(&TraceCapture::Sink, this);
}

// The sink is detached before the members go away. The mask is set to 1, not to the value it had
// before the capture.
TraceCapture::~TraceCapture() {
    api_.setSink(nullptr, nullptr);
    api_.setMask(1);
}

void TraceCapture::Sink(void* ctx, int level, const char* module, const char* text, int length) {
    auto* self = static_cast<TraceCapture*>(ctx);
    // Lets trace calls from other threads run beside Lines and Clear.
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({level, module ? module : "(null)", std::string(text, static_cast<size_t>(length))});
}

// Hands out a copy, so callers can walk through it while new lines arrive.
std::vector<TraceLine> TraceCapture::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

void TraceCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// Counts lines that begin with the text when prefix is true, and otherwise lines equal to it.
size_t TraceCapture::Count(const std::string& text, bool prefix) {
    size_t n = 0;
    for (const TraceLine& line : Lines()) n += prefix ? line.text.rfind(text, 0) == 0 : line.text == text;
    return n;
}

std::vector<TraceLine> TraceCapture::Starting(const std::string& prefix) {
    std::vector<TraceLine> out;
    for (const TraceLine& line : Lines())
        if (line.text.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Prints lower-case hex after 0x, with 0x0 for null; the form of %p would be left to the C
// library.
std::string Ptr(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

// The count wraps after 2^32 ms, about 49.7 days, so compare two readings by unsigned subtraction.
// The steady clock is not moved by changes to the wall clock.
uint32_t NowMs() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

VideoSampleInfo VideoInfo(uint32_t width, uint32_t height, bool endOfSample) {
    // Zeroes the fields that are not set below.
    VideoSampleInfo info{};
    info.width = width;
    info.height = height;
    info.endOfSample = endOfSample ? 1 : 0;
    return info;
}

// The static is filled by the first call: later calls return the same library whatever path they
// pass, and a failed load is not tried again.
const HostLibrary& LoadHostLibrary(const char* path) {
    static const HostLibrary library = [path] {
        HostLibrary lib;
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);  // kept loaded for the whole run
        if (!handle) {
            const char* why = dlerror();
            lib.error = why ? why : "dlopen failed";
            return lib;
        }
        lib.createRecord = reinterpret_cast<decltype(lib.createRecord)>(dlsym(handle, "CreateMediaRecord"));
        lib.createConverter = reinterpret_cast<decltype(lib.createConverter)>(dlsym(handle, "CreateMediaConverter"));
        lib.getMask = reinterpret_cast<decltype(lib.getMask)>(dlsym(handle, "get_external_trace_mask"));
        lib.trace.setMask = reinterpret_cast<void (*)(int)>(dlsym(handle, "set_external_trace_mask"));
        lib.trace.setSink =
            reinterpret_cast<void (*)(util_trace_sink_fn, void*)>(dlsym(handle, "set_util_adapter_trace_sink"));
        // dlsym gives null for a name it cannot find, so one test after the lookups covers them
        // together.
        lib.ok = lib.createRecord && lib.createConverter && lib.getMask && lib.trace.setMask && lib.trace.setSink;
        if (!lib.ok) lib.error = "a symbol is missing";
        return lib;
    }();
    return library;
}

}  // namespace mctest
