// FFmpeg's messages about the library's own contexts reach the trace, never stderr; everyone
// else's reach FFmpeg's default handler, and a host's own callback keeps its messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "libav_log_bridge.h"
#include "mediaconverter/trace_control.h"

namespace {

struct TraceLine {
    int level;
    std::string module, text;
};

// Every test runs with the sink set and file descriptor 2 pointed at a temporary file, so a
// message can be followed to one place or the other. The mask, sink, log level and callback
// outlive the fixture, so TearDown has to put them back for the next test.
class LibavLogBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask_ = get_external_trace_mask();
        set_util_adapter_trace_sink(&LibavLogBridgeTest::Sink, this);
        av_log_set_level(AV_LOG_TRACE);  // the default handler prints anything it is handed
        StartCapturingStderr();
    }
    void TearDown() override {
        StopCapturingStderr();
        set_util_adapter_trace_sink(nullptr, nullptr);
        set_external_trace_mask(oldMask_);
        av_log_set_level(AV_LOG_INFO);
        // FFmpeg keeps one callback per process and the host test replaces it, so the bridge is
        // put back here.
        LibavLogInstallBridge();
    }
    static void Sink(void* ctx, int level, const char* module, const char* text, int length) {
        auto* self = static_cast<LibavLogBridgeTest*>(ctx);
        // Messages may come from another thread, so lines_ is touched only under the mutex, here
        // and in Lines().
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({level, module ? module : "", std::string(text, static_cast<size_t>(length))});
    }
    void StartCapturingStderr() {
        // Text buffered earlier must go to the real stderr before the descriptor is switched.
        std::fflush(stderr);
        capture_ = std::tmpfile();
        savedStderr_ = dup(2);
        dup2(fileno(capture_), 2);
    }
    void StopCapturingStderr() {
        // capture_ doubles as the flag that a capture is running, so a second call does nothing.
        if (!capture_) return;
        std::fflush(stderr);
        dup2(savedStderr_, 2);
        close(savedStderr_);
        std::fclose(capture_);
        capture_ = nullptr;
    }
    std::string Stderr() {
        std::fflush(stderr);
        std::string text;
        // The duplicated descriptor shares its file offset with capture_. Reading on to the end
        // leaves the offset there, so later output is appended.
        std::rewind(capture_);
        for (int c; (c = std::fgetc(capture_)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    std::vector<TraceLine> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    int oldMask_ = 1;
    std::mutex mutex_;
    std::vector<TraceLine> lines_;
    FILE* capture_ = nullptr;
    int savedStderr_ = -1;
};

struct CodecContext {
    CodecContext() : context(avcodec_alloc_context3(nullptr)) {}
    ~CodecContext() { avcodec_free_context(&context); }
    AVCodecContext* context;
};

TEST_F(LibavLogBridgeTest, OwnCodecContextGoesToTraceWithMappedLevels) {
    set_external_trace_mask(3);
    CodecContext own;
    LibavLogAdoptCodec(own.context);
    struct Case {
        int avLevel;
        int traceLevel;  // -1: not traced
    };
    // Panic and fatal become 0, error and warning 2, info and verbose 3; debug and trace are
    // dropped even with mask 3. Nothing maps to level 1.
    const Case cases[] = {{AV_LOG_PANIC, 0}, {AV_LOG_FATAL, 0},   {AV_LOG_ERROR, 2},  {AV_LOG_WARNING, 2},
                          {AV_LOG_INFO, 3},  {AV_LOG_VERBOSE, 3}, {AV_LOG_DEBUG, -1}, {AV_LOG_TRACE, -1}};
    for (const Case& c : cases) av_log(own.context, c.avLevel, "message at %d\n", c.avLevel);

    const std::vector<TraceLine> lines = Lines();
    size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.avLevel);
        if (c.traceLevel < 0) continue;
        ASSERT_LT(next, lines.size());
        EXPECT_EQ(lines[next].module, "libav");
        EXPECT_EQ(lines[next].level, c.traceLevel);
        EXPECT_NE(lines[next].text.find("message at " + std::to_string(c.avLevel)), std::string::npos);
        // The last character must be the level's last digit, such as 6 for 16; a kept newline
        // would stand there instead.
        EXPECT_EQ(lines[next].text.back(), std::to_string(c.avLevel).back()) << "no trailing newline";
        ++next;
    }
    EXPECT_EQ(next, lines.size());
    EXPECT_EQ(Stderr(), "");
}

TEST_F(LibavLogBridgeTest, OwnMessagesBelowTheMaskAreDroppedAndNothingReachesStderr) {
    set_external_trace_mask(1);
    CodecContext own;
    LibavLogAdoptCodec(own.context);
    // An error maps to level 2, which is above mask 1; the message is dropped, not passed on to
    // the default handler.
    av_log(own.context, AV_LOG_ERROR, "a damaged slice\n");
    av_log(own.context, AV_LOG_WARNING, "a warning\n");
    av_log(own.context, AV_LOG_INFO, "statistics\n");
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(Stderr(), "");
}

TEST_F(LibavLogBridgeTest, OtherContextsAndContextFreeMessagesGoToTheDefaultHandler) {
    set_external_trace_mask(3);
    // Not adopted, so its error goes to stderr though mask 3 would let it through.
    CodecContext foreign;
    av_log(foreign.context, AV_LOG_ERROR, "the host's decoder speaks\n");
    av_log(nullptr, AV_LOG_WARNING, "a message without a context\n");
    EXPECT_TRUE(Lines().empty());
    const std::string err = Stderr();
    EXPECT_NE(err.find("the host's decoder speaks"), std::string::npos) << err;
    EXPECT_NE(err.find("a message without a context"), std::string::npos) << err;
}

TEST_F(LibavLogBridgeTest, ScalerIsOursUntilForgotten) {
    set_external_trace_mask(3);
    SwsContext* scaler =
        sws_getContext(64, 64, AV_PIX_FMT_YUV420P, 32, 32, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ASSERT_NE(scaler, nullptr);
    LibavLogAdoptScaler(scaler);
    av_log(scaler, AV_LOG_WARNING, "scaler while adopted\n");
    // Has to run while the scaler still exists, since the next line logs through it and must reach
    // stderr.
    LibavLogForgetScaler(scaler);
    av_log(scaler, AV_LOG_WARNING, "scaler once forgotten\n");
    sws_freeContext(scaler);
    const std::vector<TraceLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("scaler while adopted"), std::string::npos);
    const std::string err = Stderr();
    EXPECT_EQ(err.find("scaler while adopted"), std::string::npos);
    EXPECT_NE(err.find("scaler once forgotten"), std::string::npos);
}

// A host that installs its own callback gets every message; the library's own arrive lifted past
// the most verbose level, so a handler that honours the level never shows them.
struct HostLog {
    std::vector<std::pair<int, std::string>> messages;
};
// A callback for av_log gets no user pointer, so the log is found through this global; it must be
// set before the callback is installed.
HostLog* g_hostLog = nullptr;
void HostCallback(void* context, int level, const char* format, va_list args) {
    // Only the low byte holds the level; FFmpeg may put a colour hint in the bits above it.
    if ((level & 0xff) > av_log_get_level()) return;
    char line[256];
    // Zero asks for no context prefix, so the stored line equals the message text.
    int prefix = 0;
    av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
    g_hostLog->messages.emplace_back(level, line);
}

TEST_F(LibavLogBridgeTest, HostCallbackKeepsItsOwnMessagesAndNotTheLibrarys) {
    HostLog log;
    g_hostLog = &log;
    av_log_set_level(AV_LOG_VERBOSE);
    av_log_set_callback(HostCallback);
    CodecContext own, foreign;
    LibavLogAdoptCodec(own.context);
    av_log(own.context, AV_LOG_ERROR, "library decoder\n");
    av_log(foreign.context, AV_LOG_ERROR, "host decoder\n");
    av_log(nullptr, AV_LOG_INFO, "host without context\n");
    // The callback goes before the global is cleared, because HostCallback dereferences it, and
    // both go before the ASSERT, which can leave the test early.
    av_log_set_callback(av_log_default_callback);
    g_hostLog = nullptr;
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0].second, "host decoder\n");
    EXPECT_EQ(log.messages[1].second, "host without context\n");
    EXPECT_EQ(Stderr(), "");
}

}  // namespace
