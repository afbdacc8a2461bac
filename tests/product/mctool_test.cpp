// mctool as an operator meets it: recording from FFmpeg-made files, inspecting, converting one
// and many recordings, and the errors a person gets for bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "player_judges.h"
#include "test_support.h"

namespace {

using RunResult = mctest::RunResult;
// Runs a shell command (gtest's fixtures have a Run of their own).
RunResult Sh(const std::string& command) { return mctest::Run(command); }
using mctest::ScratchDir;

// MCTOOL comes from the build as a string literal. It goes into each command line unquoted, so the
// path must hold no blanks or shell characters; the file arguments go through Quote instead.
const std::string kTool = MCTOOL;

// Single quotes keep the shell from touching blanks, $ or * in a path. The text itself must not
// contain a single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Places the file under the fixed media directory rather than a test's ScratchDir, so every
// MeetingFiles object names the same paths. Tests must therefore only read these files and damage
// or overwrite copies.
std::string Media(const std::string& name, const std::string& recipe) {
    return mctest::CachedMedia(std::string(MC_PRODUCT_MEDIA_DIR) + "/" + name, recipe);
}

// Two cameras (a raw H.264 stream and the H.264 track of an MP4), a share, three voices.
struct MeetingFiles {
    // 4 s at 30 fps make the 120 pictures that the recording test counts, so the rate and the
    // length cannot change without it. A raw stream has no container timestamps, and -bf 0 leaves
    // out B-frames, so pictures are stored in display order.
    std::string camera1 = Media(
        "camera1.h264", "-f lavfi -i testsrc2=size=640x360:rate=30 -t 4 -c:v libx264 -preset veryfast -bf 0 -g 30");
    // 4 s at 25 fps make 100 pictures. The rate differs from the first camera's on purpose of the
    // count: a track given the other camera's timing would not come out at 100.
    std::string camera2 = Media("camera2.mp4",
                                "-f lavfi -i testsrc=size=640x360:rate=25 -t 4 -pix_fmt yuv420p "
                                "-c:v libx264 -preset veryfast -bf 0 -g 25");
    // 3 s at 5 fps make 15 pictures, enough for the check that each track has more than 10
    // samples. The share also ends a second before the cameras do.
    std::string share = Media("share.mp4",
                              "-f lavfi -i smptebars=size=1280x720:rate=5 -t 3 -pix_fmt yuv420p "
                              "-c:v libx264 -preset veryfast -bf 0");
    // Three sample rates, and two channels in the second file, so one recording has to bring
    // unlike audio formats together.
    std::string voices[3] = {Media("voice1.wav", "-f lavfi -i sine=frequency=220:sample_rate=48000 -t 4"),
                             Media("voice2.wav", "-f lavfi -i sine=frequency=330:sample_rate=44100 -ac 2 -t 4"),
                             Media("voice3.wav", "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 4")};
};

// Cuts trailing newlines first, so that the last line with text is returned and not an empty one:
// "a\nb\n\n" gives "b". Empty text, or nothing but newlines, gives "".
std::string LastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const size_t nl = trimmed.rfind('\n');
    return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// Any failure of stat counts as absent, including a missing parent directory.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Runs the tool on all six inputs and returns its last output line, the summary, or "" when the
// tool fails. A caller that passes no result can therefore just compare with "".
std::string RecordMeeting(const MeetingFiles& m, const std::string& out, RunResult* result = nullptr) {
    RunResult r = Sh(kTool + " record " + Quote(out) + " --quiet --video " + Quote(m.camera1) + " --video " +
                     Quote(m.camera2) + " --share " + Quote(m.share) + " --audio " + Quote(m.voices[0]) + " --audio " +
                     Quote(m.voices[1]) + " --audio " + Quote(m.voices[2]));
    // Copied before the status is looked at, so a caller also gets the error text of a failed run.
    if (result) *result = r;
    return r.status == 0 ? LastLine(r.out) : "";
}

// A copy whose media data is scrambled in places while its index stays whole: it opens and
// converts, and the decoder meets damaged pictures.
void DamageMediaData(const std::string& from, const std::string& to) {
    std::vector<char> bytes = [&] {
        std::ifstream in(from, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }();
    const std::string data(bytes.begin(), bytes.end());
    const size_t mdat = data.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    const size_t moov = data.find("moov");
    // When the index (moov) follows the media data, the damage has to stop before it; when it
    // comes first, the media data may be taken to run to the end of the file.
    const size_t end = moov != std::string::npos && moov > mdat ? moov : bytes.size();
    // A fixed seed scrambles the same places on each run for the same input bytes.
    std::mt19937 random(7);
    for (int k = 0; k < 200; ++k) {
        // Keeps 2000 bytes clear at both ends: with mdat at 100 and end at 10100, positions run
        // from 2100 to 8099, and the 48 bytes written from there stay well before end. The span
        // must exceed 4000 bytes, as the unsigned remainder would otherwise divide by zero or wrap
        // to a huge range.
        const size_t at = mdat + 2000 + random() % (end - mdat - 4000);
        for (size_t j = 0; j < 48; ++j) bytes[at + j] = static_cast<char>(random());
    }
    std::ofstream(to, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Mctool, RecordsFromFilesAndTheResultIsReadByInfoFfprobeAndTheConverter) {
    MeetingFiles m;
    ScratchDir dir;
    const std::string recording = dir.Path("meeting.mp4");
    RunResult r;
    const std::string summary = RecordMeeting(m, recording, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(mctest::IsJson(summary)) << summary;

    // info --json gives the very summary that Close returned.
    const RunResult info = Sh(kTool + " info --json " + Quote(recording));
    ASSERT_EQ(info.status, 0) << info.err;
    // Compared as text, not as parsed JSON, so a change in field order or number format in either
    // place fails here.
    EXPECT_EQ(LastLine(info.out), summary);
    const RunResult table = Sh(kTool + " info " + Quote(recording));
    EXPECT_EQ(table.status, 0);

    const mctest::FileRecord file = mctest::ReadRecording(recording);
    // The ASSERTs here and in the loop end the test at once, which is why the later lines can use
    // what Find returns without checking for null again.
    ASSERT_TRUE(file.opened);
    for (const char* track : {"video_send", "video_recv", "share_send"}) {
        const mctest::TrackRecord* t = file.Find(track);
        ASSERT_NE(t, nullptr) << track << "\n" << file.listing;
        EXPECT_GT(t->samples.size(), 10u) << track;
    }
    EXPECT_EQ(file.Find("video_send")->width, 640);
    EXPECT_EQ(mctest::ProbeComplaints(recording), "");
    EXPECT_EQ(mctest::DecodeComplaints(recording, {0, 1, 2}), "");
    EXPECT_EQ(mctest::PlayerComplaints(recording), "");

    // The cameras keep their own timing: 4 s at 30 and 25 fps.
    const mctest::TrackRecord* camera1 = file.Find("video_send");
    const mctest::TrackRecord* camera2 = file.Find("video_recv");
    EXPECT_EQ(camera1->samples.size(), 120u);
    EXPECT_EQ(camera2->samples.size(), 100u);
    const double camera1Seconds =
        static_cast<double>(camera1->samples.back().time - camera1->samples.front().time) / camera1->timeScale;
    // 120 samples have 119 gaps between them, so first to last is 119/30, about 3.97 s. The
    // tolerance of 0.05 s is one and a half picture intervals.
    EXPECT_NEAR(camera1Seconds, 119.0 / 30, 0.05);

    const std::string converted = dir.Path("converted.mp4");
    const RunResult c = Sh(kTool + " convert " + Quote(recording) + " " + Quote(converted) + " --quiet");
    ASSERT_EQ(c.status, 0) << c.err;
    // With --quiet a successful conversion prints nothing at all to stdout.
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(mctest::ProbeComplaints(converted), "");
    EXPECT_EQ(mctest::DecodeComplaints(converted, {0}), "");
    EXPECT_EQ(mctest::PlayerComplaints(converted), "");
}

TEST(Mctool, BatchConvertReportsTheDamagedRecordingAndConvertsTheOthers) {
    MeetingFiles m;
    ScratchDir dir;
    const std::string first = dir.Path("in/meeting0.mp4");
    // The directory has to exist before the recording starts, because the tool refuses an output
    // path whose directory is missing.
    Sh("mkdir -p " + Quote(dir.Path("in")));
    RunResult r = Sh(kTool + " record " + Quote(first) + " --quiet --video " + Quote(m.camera1) + " --audio " +
                     Quote(m.voices[0]));
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 1; i < 7; ++i)
        Sh("cp " + Quote(first) + " " + Quote(dir.Path("in/meeting" + std::to_string(i) + ".mp4")));
    // The eighth was cut short by a crash before its index was written.
    Sh("head -c 3000 " + Quote(first) + " > " + Quote(dir.Path("in/meeting7.mp4")));

    const RunResult batch =
        Sh(kTool + " batch-convert " + Quote(dir.Path("in")) + " --out " + Quote(dir.Path("out")) + " --jobs 3");
    // One failed file is enough for exit status 1, even though the other seven are converted.
    EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
    EXPECT_NE(batch.out.find("7 converted, 1 failed"), std::string::npos) << batch.out;
    for (int i = 0; i < 7; ++i) {
        const std::string out = dir.Path("out/meeting" + std::to_string(i) + ".mp4");
        EXPECT_TRUE(Exists(out)) << out;
    }
    EXPECT_EQ(mctest::ProbeComplaints(dir.Path("out/meeting3.mp4")), "");
    EXPECT_FALSE(Exists(dir.Path("out/meeting7.mp4")));
    std::istringstream lines(batch.out);
    bool reported = false;
    // rfind with position 0 matches only at the start of the line, so the failure must be reported
    // on a line that begins with FAILED and names the file.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("FAILED", 0) == 0 && line.find("meeting7.mp4") != std::string::npos) reported = true;
    EXPECT_TRUE(reported) << batch.out;
    // grep -c prints 0 but exits with 1 when nothing matches, so the printed count is compared and
    // not the status.
    EXPECT_EQ(Sh("ls " + Quote(dir.Path("out")) + " | grep -c partial").out, "0\n") << "no partial output left";

    // Run again: every output exists, so each is refused unless --force.
    const RunResult again = Sh(kTool + " batch-convert " + Quote(first) + " --out " + Quote(dir.Path("out")));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("already exists"), std::string::npos) << again.out;
    EXPECT_EQ(Sh(kTool + " batch-convert " + Quote(first) + " --out " + Quote(dir.Path("out")) + " --force").status, 0);
}

TEST(Mctool, ConvertingDamagedMediaKeepsStderrEmptyAndJsonLinesAreJson) {
    MeetingFiles m;
    ScratchDir dir;
    const std::string recording = dir.Path("meeting.mp4");
    ASSERT_NE(RecordMeeting(m, recording), "");
    const std::string damaged = dir.Path("damaged.mp4");
    DamageMediaData(recording, damaged);
    // The decoder does complain about this file, to anyone who asks.
    ASSERT_NE(mctest::DecodeComplaints(damaged, {0}), "");

    const RunResult r =
        Sh(kTool + " --trace 1 convert " + Quote(damaged) + " " + Quote(dir.Path("out.mp4")) + " --json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "FFmpeg's messages of the library's decoders stay in the trace";
    std::istringstream lines(r.out);
    std::string line, last;
    int count = 0;
    // Each line is parsed by itself: the --json output is a sequence of separate objects, not one
    // document.
    while (std::getline(lines, line)) {
        EXPECT_TRUE(mctest::IsJson(line)) << line;
        last = line;
        ++count;
    }
    // At least two other lines must come before the result, which is the last line.
    EXPECT_GT(count, 2);
    EXPECT_NE(last.find("\"event\":\"result\",\"ok\":true"), std::string::npos) << last;

    // At the most verbose mask the same messages arrive as trace lines of module libav.
    const RunResult loud =
        Sh(kTool + " --trace 3 convert " + Quote(damaged) + " " + Quote(dir.Path("out.mp4")) + " --quiet --force");
    EXPECT_EQ(loud.status, 0);
    // FFmpeg's prefix goes on with the context's address, which changes from run to run, so the
    // match stops at the @. This run needs --force because the first one left out.mp4 in place.
    EXPECT_NE(loud.err.find("libav: [h264 @"), std::string::npos);
}

TEST(Mctool, BadInputGetsAClearErrorAndNothingIsWritten) {
    MeetingFiles m;
    ScratchDir dir;
    const std::string existing = dir.Path("existing.mp4");
    Sh("cp " + Quote(m.camera2) + " " + Quote(existing));
    const std::string text = dir.Path("notes.txt");
    std::ofstream(text) << "not audio at all\n";
    const std::string out = dir.Path("new.mp4");
    // In the table, status 2 goes with a wrong command line (unknown command or stream, missing
    // argument, value out of range) and status 1 with files that are missing, unreadable,
    // unsuitable or already there.
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"record " + Quote(out) + " --video " + Quote(dir.Path("missing.h264")), 1, "missing.h264: No such file"},
        {"record " + Quote(out) + " --video " + Quote(m.camera1) + " --audio " + Quote(text), 1,
         "notes.txt: cannot be read"},
        {"record " + Quote(out) + " --audio " + Quote(m.camera1), 1, "camera1.h264: has no audio"},
        {"record " + Quote(dir.Path("nodir/x.mp4")) + " --video " + Quote(m.camera1), 1, "does not exist"},
        {"record " + Quote(existing) + " --video " + Quote(m.camera1), 1, "already exists (use --force"},
        {"record " + Quote(out) + " --video=nostream " + Quote(m.camera1), 2, "unknown stream"},
        {"convert " + Quote(dir.Path("missing.mp4")) + " " + Quote(out), 1, "missing.mp4: No such file"},
        {"convert " + Quote(existing) + " " + Quote(dir.Path("nodir/x.mp4")), 1, "does not exist"},
        {"convert " + Quote(existing) + " " + Quote(existing), 1, "already exists"},
        {"convert " + Quote(text) + " " + Quote(out), 1, "cannot be read as a recording"},
        {"convert " + Quote(existing), 2, "usage: mctool convert"},
        {"convert " + Quote(existing) + " " + Quote(out) + " --min 9", 2, "0..5"},
        {"info " + Quote(text), 1, "not a readable MP4"},
        {"frobnicate", 2, "unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Sh(kTool + " " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // All cases share this one output path, so a file left by one case would make the
        // following ones fail too; the first failure is the one to look at.
        EXPECT_FALSE(Exists(out));
    }
    EXPECT_EQ(Sh("ls " + Quote(dir.Path("")) + " | grep -c partial").out, "0\n");
    for (const char* command : {"record", "convert", "batch-convert", "info", "demo"}) {
        const RunResult help = Sh(kTool + " " + command + " --help");
        // Help that was asked for goes to stdout with status 0, whereas the usage text for a wrong
        // command line is expected on stderr.
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(std::string("usage: mctool ") + command), std::string::npos) << command;
    }
}

// A shell loop that returns once PATH exists (or after 20 s): the recording's 1.5 s count from
// its start, not from the tool's launch, which a loaded machine can hold up for a second.
std::string WaitForFile(const std::string& path) {
    // 200 rounds of 0.1 s make the 20 s. Running out of rounds is no error for the shell: the
    // commands after the loop still run, and a missing file shows in the test's later checks.
    return "for i in $(seq 200); do [ -e " + Quote(path) + " ] && break; sleep 0.1; done";
}

TEST(Mctool, CtrlCClosesARecordingThatStaysPlayable) {
    MeetingFiles m;
    ScratchDir dir;
    const std::string out = dir.Path("interrupted.mp4");
    // The tool runs in the background so that its process id is known, and wait, as the last
    // command, hands its exit status to the test. A shell without job control starts background
    // commands with SIGINT ignored, so the signal works only because the tool sets a handler of
    // its own.
    const RunResult r = Sh("(" + kTool + " record " + Quote(out) + " --realtime --quiet --video " + Quote(m.camera1) +
                           " --audio " + Quote(m.voices[0]) + " & pid=$!; " + WaitForFile(out) + "; sleep 1.5; kill -INT $pid; wait $pid)");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the recording was closed and is playable"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(mctest::IsJson(LastLine(r.out))) << r.out;
    EXPECT_EQ(mctest::ProbeComplaints(out), "");
    EXPECT_EQ(mctest::DecodeComplaints(out, {0}), "");
    EXPECT_EQ(mctest::PlayerComplaints(out), "");
    const mctest::FileRecord file = mctest::ReadRecording(out);
    ASSERT_NE(file.Find("video_send"), nullptr);
    // 1.5 s at 30 fps is about 45 pictures. The bounds of 20 and 100 allow for a slow machine, yet
    // stay below the 120 of the whole source, which shows that the recording really was cut short.
    EXPECT_GT(file.Find("video_send")->samples.size(), 20u);
    EXPECT_LT(file.Find("video_send")->samples.size(), 100u);
}

TEST(Mctool, CtrlCDuringConvertRemovesThePartialOutput) {
    MeetingFiles m;
    ScratchDir dir;
    const std::string recording = dir.Path("meeting.mp4");
    ASSERT_NE(RecordMeeting(m, recording), "");
    const std::string out = dir.Path("converted.mp4");
    // The 0.2 s are not tied to any progress of the tool, so the signal may come early, midway or
    // after the end; the branches below accept both outcomes.
    const RunResult r = Sh("(" + kTool + " convert " + Quote(recording) + " " + Quote(out) +
                           " --json & pid=$!; sleep 0.2; kill -INT $pid; wait $pid)");
    // Either the conversion was stopped (and left nothing) or it had already finished.
    if (r.status == 0) {
        EXPECT_EQ(mctest::ProbeComplaints(out), "");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\"interrupted\":true"), std::string::npos) << r.out;
        EXPECT_FALSE(Exists(out));
    }
    // Holds for both outcomes: a finished conversion must not leave its partial file behind
    // either.
    EXPECT_EQ(Sh("ls " + Quote(dir.Path("")) + " | grep -c partial").out, "0\n");
}

// A demo whose recording does not fit its file system, and one whose disk is filled as soon as
// the recording is closed, so the conversion after it cannot be written. The demo says which
// step failed and exits 1, never "converted". Where no tmpfs can be mounted (not root, a
// container without the right) the test is skipped.
TEST(Mctool, DemoOnAFullDiskSaysItFailed) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // 400k is too small for the recording itself. 16m holds the recording, and the script then
    // fills the rest so that the conversion is the step that fails.
    struct Case {
        const char* size;
        bool fillAfterRecording;
        const char* says;
    } cases[] = {{"400k", false, "the recording failed"}, {"16m", true, "the conversion failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ScratchDir dir;
        const std::string disk = dir.Path("disk");
        const RunResult mounted =
            Sh("mkdir " + Quote(disk) + " && mount -t tmpfs -o size=" + c.size + " tmpfs " + Quote(disk));
        // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
        if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.err;
        // The demo prints (and flushes) the summary once the recording is closed, before it
        // converts.
        const std::string script = dir.Path("demo.sh");
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before bash reads it. pipefail makes the demo's failure the status of the pipeline,
        // which would otherwise be that of the while loop. The loop passes each line on unchanged
        // and, at the summary, lets cat write zeros until the disk is full.
        std::ofstream(script) << "set -o pipefail\n"
                              << kTool << " demo --out " << Quote(disk + "/out") << " |\n"
                              << "while IFS= read -r line; do\n"
                              << "  printf '%s\\n' \"$line\"\n"
                              << (c.fillAfterRecording ? "  case \"$line\" in *summary:*) cat /dev/zero > " +
                                                             Quote(disk + "/fill") + " 2>/dev/null;; esac\n"
                                                       : "")
                              << "done\n";
        const RunResult r = Sh("bash " + Quote(script));
        // Looked up before the unmount, since the contents of a tmpfs are gone after it.
        const bool converted = Exists(disk + "/out/demo_converted.mp4");
        // Unmounts ahead of the checks, so the mount is gone whatever they find and before the
        // ScratchDir around it is destroyed.
        Sh("umount " + Quote(disk));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("converted in"), std::string::npos) << r.out;
        EXPECT_FALSE(converted);
    }
}

TEST(HostExample, RecordsAndConverts) {
    ScratchDir dir;
    const RunResult r =
        Sh(std::string(HOST_EXAMPLE) + " " + Quote(dir.Path("rec.mp4")) + " " + Quote(dir.Path("conv.mp4")));
    // An ASSERT, because the checks below read the two files that only a successful run is sure to
    // leave.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // On a loaded machine the encoder may fall behind the camera and the recorder says how many
    // pictures it dropped; nothing worse.
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("converted "), std::string::npos) << r.out;
    EXPECT_EQ(mctest::ProbeComplaints(dir.Path("rec.mp4")), "");
    EXPECT_EQ(mctest::DecodeComplaints(dir.Path("rec.mp4"), {0}), "");
    EXPECT_EQ(mctest::ProbeComplaints(dir.Path("conv.mp4")), "");
}

}  // namespace
