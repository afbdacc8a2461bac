/*
 * Sends messages through the vyr log callbacks and the MC_TRACE macro and checks what arrives at
 * the trace sink. A Trace object sets the mask, registers itself as the sink and gathers lines
 * until its scope ends, so a test opens one, makes its calls, then reads lines. Failed writes take
 * a second path: they are noted in the CLastResult that a CWriteResultScope points to.
 */
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "last_result.h"

namespace {

struct Line {
    int level;
    std::string module;
    std::string text;
};

// The sink is given a raw pointer to this object, so it has to stay at one address while
// registered. The destructor clears the sink outright, so two live Trace objects cannot share it.
class Trace {
public:
    explicit Trace(int mask) {
        set_external_trace_mask(mask);
        set_util_adapter_trace_sink(&Trace::Sink, this);
    }
    ~Trace() {
        set_util_adapter_trace_sink(nullptr, nullptr);
        set_external_trace_mask(1);
    }
    std::vector<Line> lines;

private:
    static void Sink(void* ctx, int level, const char* module, const char* text, int length) {
        // The text is taken by its length, so no terminator is relied on. A null module becomes an
        // empty string, because std::string cannot be built from null.
        static_cast<Trace*>(ctx)->lines.push_back({level, module ? module : "", std::string(text, length)});
    }
};

// The callback takes a va_list, which has to be started in a variadic function. Each call starts a
// fresh one, because the callee uses it up.
void CallMp4(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vyr::Mp4LogCallback(level, format, arguments);
    va_end(arguments);
}

void CallLame(bool error, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (error)
        vyr::LameErrorCallback(format, arguments);
    else
        vyr::LameMessageCallback(format, arguments);
    va_end(arguments);
}

// Container level n arrives as trace level n - 1 and passes when that is not above the mask. With
// mask 2, levels 1 to 3 come out as 0 to 2, and level 4, as 3, is dropped.
TEST(Mp4LogBridge, MapsLevelsAndGatesByMask) {
    struct Case {
        int mask;
        std::vector<int> traced_levels;  // for container levels 1, 2, 3, 4
    };
    for (const Case& c : {Case{3, {0, 1, 2, 3}}, Case{2, {0, 1, 2}}, Case{1, {0, 1}}, Case{0, {0}}, Case{-1, {}}}) {
        SCOPED_TRACE(c.mask);
        Trace trace(c.mask);
        for (int level = 1; level <= 4; ++level) CallMp4(level, "message %d", level);
        ASSERT_EQ(trace.lines.size(), c.traced_levels.size());
        for (size_t i = 0; i < trace.lines.size(); ++i) {
            EXPECT_EQ(trace.lines[i].level, c.traced_levels[i]);
            EXPECT_EQ(trace.lines[i].module, "mp4v2");
            EXPECT_EQ(trace.lines[i].text, "message " + std::to_string(i + 1));
        }
    }
}

TEST(Mp4LogBridge, OnlyErrorsThatReportAFailedWriteSetTheLastResult) {
    struct Case {
        const char* name;
        int level;
        std::string text;
        bool sets;
    };
    // After 195 letters and a space, only "writ" fits within the limit of 200, so the phrase is
    // cut and not found.
    const std::string late = std::string(195, 'x') + " write failed";
    const std::string edge = std::string(188, 'x') + "write failed";  // ends exactly at character 200
    for (const Case& c :
         {Case{"error", 1, "WriteBytes: write failed (No space left on device)", true},
          Case{"words after other text", 1, "flush of the buffer: write failed", true},
          Case{"capital W", 1, "WriteBytes: Write failed", false},
          Case{"warning", 2, "WriteBytes: write failed", false},
          Case{"information", 3, "WriteBytes: write failed", false}, Case{"past character 200", 1, late, false},
          Case{"ending at character 200", 1, edge, true}, Case{"shorter than 12", 1, "write faile", false}}) {
        SCOPED_TRACE(c.name);
        Trace trace(-1);  // the check does not depend on the mask
        vyr::CLastResult result;
        // Declared after result, so it is destroyed first and its pointer stays valid to the end.
        vyr::CWriteResultScope scope(&result);
        // The phrase is in the argument, not the format, so the check has to look at the formatted
        // text.
        CallMp4(c.level, "%s", c.text.c_str());
        EXPECT_EQ(result.WriteFailed(), c.sets);
        EXPECT_TRUE(trace.lines.empty());
    }
}

TEST(BridgedMessages, AreCutTo200Characters) {
    Trace trace(3);
    const std::string long_text(500, 'a');
    CallMp4(1, "%s", long_text.c_str());
    CallLame(true, "%s", long_text.c_str());
    CallLame(false, "%s", long_text.c_str());
    ASSERT_EQ(trace.lines.size(), 3u);
    for (auto& line : trace.lines) EXPECT_EQ(line.text, std::string(200, 'a'));
}

TEST(LameBridge, ErrorsAtLevelZeroMessagesAtLevelTwo) {
    {
        Trace trace(1);
        CallLame(true, "bad %s", "bitrate");
        CallLame(false, "using %d kbps", 96);
        ASSERT_EQ(trace.lines.size(), 1u);
        EXPECT_EQ(trace.lines[0].level, 0);
        EXPECT_EQ(trace.lines[0].module, "lame");
        EXPECT_EQ(trace.lines[0].text, "bad bitrate");
    }
    {
        Trace trace(2);
        vyr::CLastResult result;
        vyr::CWriteResultScope scope(&result);
        CallLame(false, "using %d kbps", 96);
        CallLame(true, "write failed somewhere");
        ASSERT_EQ(trace.lines.size(), 2u);
        EXPECT_EQ(trace.lines[0].level, 2);
        EXPECT_EQ(trace.lines[0].text, "using 96 kbps");
        EXPECT_FALSE(result.WriteFailed());  // the encoder's messages never touch it
    }
}

TEST(TraceThinner, PassesTheFirstAndEveryPeriodthAfter) {
    vyr::CTraceThinner thinner(1000);
    std::vector<int> passed;
    for (int i = 1; i <= 2500; ++i)
        if (thinner.ShouldTrace()) passed.push_back(i);
    EXPECT_EQ(passed, (std::vector<int>{1, 1001, 2001}));
    vyr::CTraceThinner every6000(6000);
    int count = 0;
    // Each true adds 1: calls 1, 6001 and 12001 give 3.
    for (int i = 0; i < 12001; ++i) count += every6000.ShouldTrace();
    EXPECT_EQ(count, 3);
}

TEST(TraceGate, BuildsNoTextWhenTheLevelIsOff) {
    Trace trace(0);
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return "x";
    };
    // The stream expression is evaluated only when the level passes, so its side effects cannot be
    // counted on.
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Test, value=" << costly());
    EXPECT_EQ(evaluated, 0);
    MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::Test, value=" << costly());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0].module, "MediaConverter");
    EXPECT_EQ(trace.lines[0].text, "CMediaConverter::Test, value=x");
}

}  // namespace
