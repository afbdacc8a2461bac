// The library as a host sees it: public headers only, loaded at run time.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "mediaconverter/mediaconverter.h"
#include "test_support.h"

namespace {

using Line = mctest::TraceLine;
using mctest::Ptr;

// The path is fixed at build time and the library is loaded at run time, so the tests reach the
// factories and the trace hook through the returned HostLibrary instead of linking to them. Its ok
// flag must be checked before a factory is called.
const mctest::HostLibrary& Lib() { return mctest::LoadHostLibrary(MC_LIBRARY_PATH); }

// Ties the shared helper to this library's trace hook, so a test passes only the mask. The mask is
// the highest level still captured: 0 keeps assertion and failure lines, 1 adds warnings, 2 adds
// the lifecycle lines, and -1 captures nothing.
class TraceCapture : public mctest::TraceCapture {
public:
    explicit TraceCapture(int mask) : mctest::TraceCapture(Lib().trace, mask) {}
};

// A failed ASSERT in SetUp keeps gtest from running the test body, so no test calls through a
// factory pointer of a library that did not load.
class PublicInterface : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Lib().ok) << Lib().error; }
};

const _tagUUID kOtherId = {0x12345678, 0x2013, 0x0114, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST_F(PublicInterface, RecordFactoryCountsAndAnswersOnlyItsId) {
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetReference(), 1u);

    EXPECT_EQ(record->QueryInterface(IID_IVyrUnknown, nullptr), RC_NULL_OUT_POINTER);
    // Starts as a non-null dummy so that the check after the refused query proves the library
    // wrote null itself. The value is never dereferenced.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(record->QueryInterface(kOtherId, &out), RC_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    // Only the last byte differs: the whole id is compared.
    _tagUUID almost = IID_IVyrUnknown;
    // Flips the lowest bit of the last byte, leaving the other fifteen equal to the real id. A
    // comparison that stopped early would accept it.
    almost.Data4[7] ^= 1;
    EXPECT_EQ(record->QueryInterface(almost, &out), RC_NO_INTERFACE);
    // The refused queries must not have taken a reference, or the object would outlive its last
    // release.
    EXPECT_EQ(record->GetReference(), 1u);

    // A successful query takes a reference for the caller. The count then runs 1, 2, back to 1
    // through the returned pointer, 2 after AddReference, 1, and 0, after which record must not be
    // touched.
    ASSERT_EQ(record->QueryInterface(IID_IVyrUnknown, &out), RC_OK);
    EXPECT_EQ(out, static_cast<IVyrUnknown*>(record));
    EXPECT_EQ(record->GetReference(), 2u);
    EXPECT_EQ(static_cast<IVyrUnknown*>(out)->ReleaseReference(), 1u);
    EXPECT_EQ(record->AddReference(), 2u);
    EXPECT_EQ(record->ReleaseReference(), 1u);
    EXPECT_EQ(record->ReleaseReference(), 0u);
}

// The object hands out two interface pointers with different addresses, and a count kept per
// interface would free it too early or not at all. References are therefore taken through one
// pointer and dropped through the other: 1, 2 after the query, 3 after AddReference on converter,
// 2 and 1 through other, 0 through converter.
TEST_F(PublicInterface, ConverterSharesOneCountWithTheRecordInterface) {
    IVyrMediaConverter* converter = nullptr;
    ASSERT_EQ(Lib().createConverter(&converter, nullptr), RC_OK);
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->GetReference(), 1u);
    void* unknown = nullptr;
    ASSERT_EQ(converter->QueryInterface(IID_IVyrUnknown, &unknown), RC_OK);
    auto* other = static_cast<IVyrUnknown*>(unknown);
    EXPECT_NE(static_cast<void*>(other), static_cast<void*>(converter));  // a different interface of one object
    EXPECT_EQ(converter->GetReference(), 2u);
    EXPECT_EQ(other->GetReference(), 2u);
    EXPECT_EQ(converter->AddReference(), 3u);
    EXPECT_EQ(other->ReleaseReference(), 2u);
    EXPECT_EQ(other->ReleaseReference(), 1u);
    EXPECT_EQ(converter->ReleaseReference(), 0u);
}

TEST_F(PublicInterface, FactoriesRefuseANullOutPointerWithAnAssertionLine) {
    // Mask 0 leaves just the level-0 lines, so the two assertion lines can be counted exactly.
    TraceCapture trace(0);
    IConvertSink* no_sink = nullptr;
    EXPECT_EQ(Lib().createRecord(nullptr), RC_NULL_POINTER);
    EXPECT_EQ(Lib().createConverter(nullptr, no_sink), RC_NULL_POINTER);
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The source line number is matched as any digits, so moving code within library_exports.cpp
    // does not break the test, while the file name and the failed expression must stay as they
    // are.
    const std::regex shape("^library_exports\\.cpp:[0-9]+ Assert failed: (ppMediaRecord|ppMediaConverter)$");
    for (auto& line : lines) {
        EXPECT_EQ(line.level, 0);
        EXPECT_EQ(line.module, "(null)");
        EXPECT_TRUE(std::regex_match(line.text, shape)) << line.text;
    }
    // The pattern accepts either parameter name in either line; these two checks pin each line to
    // its own call, in call order.
    EXPECT_NE(lines[0].text.find("ppMediaRecord"), std::string::npos);
    EXPECT_NE(lines[1].text.find("ppMediaConverter"), std::string::npos);
}

TEST_F(PublicInterface, PutsWithAMissingArgumentReturnNullPointerAndPostNothing) {
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    // A mask above the level of the "m_pThread is nullptr" line, which is 2. The record is never
    // opened, so a put that got past its argument check would leave that line here.
    TraceCapture trace(3);
    const uint8_t bytes[4] = {0, 0, 0, 1};
    VideoSampleInfo video{};
    RawVideoInfo raw{};
    AudioSampleFormat audio{};
    DataSampleSize data{};
    struct Case {
        const char* name;
        bool info, data, length;
    };
    // Each case takes away one argument and keeps the others valid, so a put that skips one of the
    // three checks fails in the case named by the trace. "no length" passes a good pointer with
    // length 0, and "no data" a null pointer with length 4.
    for (const Case& c : {Case{"no info", false, true, true}, Case{"no data", true, false, true},
                          Case{"no length", true, true, false}}) {
        SCOPED_TRACE(c.name);
        const uint8_t* d = c.data ? bytes : nullptr;
        uint32_t n = c.length ? 4 : 0;
        EXPECT_EQ(record->PutRawVideoSample(1, c.info ? &raw : nullptr, d, n, 4), RC_NULL_POINTER);
        EXPECT_EQ(record->PutVideoSample(1, c.info ? &video : nullptr, d, n, 4), RC_NULL_POINTER);
        EXPECT_EQ(record->PutVideoFrame(1, c.info ? &video : nullptr, d, n, 4), RC_NULL_POINTER);
        EXPECT_EQ(record->PutAudioSample(1, c.info ? &audio : nullptr, d, n, 0), RC_NULL_POINTER);
        EXPECT_EQ(record->PutDataSample(1, c.info ? &data : nullptr, d, n, 0), RC_NULL_POINTER);
    }
    // Nothing was posted: not even the line of a post that finds no worker thread.
    EXPECT_TRUE(trace.Lines().empty()) << trace.Lines().front().text;
    record->ReleaseReference();
}

// No worker thread: the data is not queued and the put says so.
TEST_F(PublicInterface, PutsBeforeOpenAreNotQueuedAndSaySo) {
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    TraceCapture trace(2);
    const uint8_t bytes[8] = {0, 0, 0, 1, 0x67, 1, 2, 3};
    VideoSampleInfo video{};
    RawVideoInfo raw{1, 2, 2, 30.0f, 0};
    AudioSampleFormat audio{0, 1, 48000, 16, 0};
    DataSampleSize data{1, 1};
    EXPECT_EQ(record->PutRawVideoSample(5, &raw, bytes, 6, 5), RC_SAMPLE_NOT_QUEUED);
    EXPECT_EQ(record->PutVideoSample(5, &video, bytes, 8, 1), RC_SAMPLE_NOT_QUEUED);
    EXPECT_EQ(record->PutVideoFrame(5, &video, bytes, 8, 1), RC_SAMPLE_NOT_QUEUED);
    EXPECT_EQ(record->PutAudioSample(5, &audio, bytes, 8, 0), RC_SAMPLE_NOT_QUEUED);
    EXPECT_EQ(record->PutDataSample(5, &data, bytes, 8, 0), RC_SAMPLE_NOT_QUEUED);
    // Unlike the puts, this returns RC_OK although there is no worker to post to; the setting is
    // accepted and only the trace line tells.
    EXPECT_EQ(record->SetAudioMixCount(2), RC_OK);
    const std::string invoke = "CMediaConverter::Invoke() fail, m_pThread is nullptr. this=" + Ptr(record);
    // Five puts and one SetAudioMixCount, each trying to post once.
    EXPECT_EQ(trace.Count(invoke), 6u);
    for (auto& line : trace.Lines()) {
        if (line.text == invoke) {
            EXPECT_EQ(line.level, 2);
        }
    }
    record->ReleaseReference();
}

TEST_F(PublicInterface, SetAudioMixCountAcceptsOneToThree) {
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    TraceCapture trace(2);
    // Both sides of the range are tried: 0 and 4 lie just outside 1 to 3. The check does not
    // depend on Open, as the record has no worker here.
    for (uint32_t count : {0u, 4u, 100u}) EXPECT_EQ(record->SetAudioMixCount(count), RC_INVALID_VALUE) << count;
    for (uint32_t count : {1u, 2u, 3u}) EXPECT_EQ(record->SetAudioMixCount(count), RC_OK) << count;
    EXPECT_EQ(trace.Count("CMediaConverter::SetAudioMixCount, count=4, m_nMaxMixCount=3 this=" + Ptr(record)), 1u);
    record->ReleaseReference();
}

TEST_F(PublicInterface, ProcessConvertChecksItsPaths) {
    IVyrMediaConverter* converter = nullptr;
    ASSERT_EQ(Lib().createConverter(&converter, nullptr), RC_OK);
    // Trace lines print the address of the IVyrUnknown interface, which differs from the converter
    // pointer, so it is fetched for comparing text. Its reference is given back at once; the one
    // held by converter keeps the object alive.
    void* self = nullptr;
    converter->QueryInterface(IID_IVyrUnknown, &self);
    static_cast<IVyrUnknown*>(self)->ReleaseReference();
    TraceCapture trace(2);
    EXPECT_EQ(converter->ProcessConvert(nullptr, "/tmp/out.mp4", 1, 2), RC_INVALID_VALUE);
    EXPECT_EQ(converter->ProcessConvert("/tmp/in.mp4", nullptr, 1, 2), RC_INVALID_VALUE);
    // The call is traced with its arguments even when it is refused, and a null path appears as
    // "(null)".
    EXPECT_EQ(
        trace.Count("CMediaConverter::ProcessConvert, srcFile=(null), dstFile=/tmp/out.mp4, minR=1, maxR=2 this=" +
                    Ptr(self)),
        1u);
    // Only null paths are refused. Paths that do not exist still give RC_OK, so the result does
    // not tell whether a file was converted.
    EXPECT_EQ(converter->ProcessConvert("/nonexistent/in.mp4", "/nonexistent/out.mp4", 360, 720), RC_OK);
    converter->ReleaseReference();
}

TEST_F(PublicInterface, CloseWithoutOpenGivesAnEmptyText) {
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    // Without an Open the text is empty but not null, so a host may read it unconditionally. A
    // recording that was opened and left empty gives a JSON text instead.
    const char* summary = record->Close();
    ASSERT_NE(summary, nullptr);
    EXPECT_STREQ(summary, "");
    EXPECT_EQ(record->Open(nullptr, 0), RC_NULL_POINTER);
    record->ReleaseReference();
}

// The lifecycle lines, byte for byte, each at its level.
TEST_F(PublicInterface, LifecycleLinesAtTheirLevels) {
    // Must exist before createRecord, because the constructor's line is the first one expected.
    TraceCapture trace(2);
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    // Built while the object is alive, since the lines are compared after its release.
    const std::string self = " this=" + Ptr(record);
    const std::string path = ::testing::TempDir() + "lifecycle_lines.mp4";
    ASSERT_EQ(record->Open(path.c_str(), 7), RC_OK);
    const uint8_t bytes[5] = {0x41, 1, 2, 3, 4};
    VideoSampleInfo video{};
    // RC_OK only means the sample was queued. The worker drops it later for want of an SPS, which
    // is why Close reports H.264 = 1 below.
    EXPECT_EQ(record->PutVideoSample(1234, &video, bytes, 5, 5), RC_OK);
    record->Close();
    record->ReleaseReference();

    auto lines = trace.Lines();
    // Entries that begin with ^ are regular expressions, because the thread's address changes from
    // run to run; the others are compared whole. The last three lines come from the release: the
    // destructor closes again, finding zero counts and a thread pointer already 0x0. The entry at
    // index 9, the dropped samples, is the one expected at level 1, so inserting a line before it
    // means changing that index too. The spelling "Detroy" is part of the text matched.
    std::vector<std::string> expected = {
        "CMediaConverter::CMediaConverter, sink=0x0" + self,
        "CMediaConverter::Open, fileName=" + path + ", type=7" + self,
        "^CMediaConverter::CreateThread\\(\\), CreateUserTaskThread\\(\\) success, m_pThread = 0x[0-9a-f]+" + self,
        "CMediaConverter::PutVideoSample, m_lVideoTimeStamp start = 1234" + self,
        "CMediaConverter::Close, Audio MixInSampleNum = 0, MixOutSampleNum = 0, VideoAllTickCount = 0" + self,
        "^CMediaConverter::DestroyThread\\(\\), begin. m_pThread == 0x[0-9a-f]+" + self,
        "^CMediaConverter::DestroyThread\\(\\), m_pThread\\(0x[0-9a-f]+\\)->Stop\\(\\) success." + self,
        "^CMediaConverter::DestroyThread\\(\\), m_pThread\\(0x[0-9a-f]+\\)->Join\\(\\) success." + self,
        "^CMediaConverter::DestroyThread\\(\\), m_pThread\\(0x[0-9a-f]+\\)->Detroy\\(\\) success." + self,
        "CMediaConverter::Close, dropped samples: raw pictures = 0, H.264 = 1, audio = 0, data = 0" + self,
        "CMediaConverter::~CMediaConverter" + self,
        "CMediaConverter::Close, Audio MixInSampleNum = 0, MixOutSampleNum = 0, VideoAllTickCount = 0" + self,
        "CMediaConverter::DestroyThread(), begin. m_pThread == 0x0" + self,
    };
    std::vector<Line> own;
    for (auto& line : lines) {
        // The NAL unit before any SPS is dropped on the worker, at a moment of its own.
        if (line.module == "MediaConverter" && line.text.find("have not received SPS") == std::string::npos)
            own.push_back(line);
    }
    // Fatal on purpose: the loop below indexes own by the positions of expected.
    ASSERT_EQ(own.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // The count of what was dropped is a warning.
        EXPECT_EQ(own[i].level, i == 9 ? 1 : 2);
        if (expected[i][0] == '^') {
            std::string pattern = expected[i];
            // The object's address may hold no regex characters but hex digits and x.
            EXPECT_TRUE(std::regex_match(own[i].text, std::regex(pattern))) << own[i].text;
        } else {
            // Compared as plain text, since the temporary path in the Open line may hold
            // characters, such as the dot, that a pattern would read differently.
            EXPECT_EQ(own[i].text, expected[i]);
        }
    }
}

// Open succeeds as hosts expect; every put and the summary say that nothing is recorded, and
// the next recording of the object starts clean.
TEST_F(PublicInterface, OpenOfAFileThatCannotBeCreatedSucceedsButSaysWhy) {
    // The reason for the failure is posted at level 0, so a host that captures only the most
    // serious lines still gets it.
    TraceCapture trace(0);
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    EXPECT_EQ(record->Open("/nonexistent-dir/rec.mp4", 0), RC_OK);
    EXPECT_EQ(trace.Count("CMediaConverter::Open, MP4Create failed, nothing will be recorded, "
                          "fileName=/nonexistent-dir/rec.mp4 this=" +
                          Ptr(record)),
              1u);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const DataSampleSize data{1, 1};
    const RawVideoInfo raw{1, 2, 2, 30.0f, 0};
    // The refusal holds from the first put and is not used up by being reported, for data and raw
    // pictures alike.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(record->PutDataSample(5, &data, bytes, 4, 0), RC_WRITE_FAILED);
        EXPECT_EQ(record->PutRawVideoSample(5, &raw, bytes, 4, 5), RC_WRITE_FAILED);
    }
    // This Close also ends the failed recording; the trace line checked next and the second Open
    // both depend on it.
    EXPECT_STREQ(record->Close(), "{\"error\":\"file not created\",\"streams\":[]}");
    EXPECT_EQ(trace.Count("CMediaConverter::Close, the recording's file could not be created", true), 1u);

    const std::string path = ::testing::TempDir() + "created_after_a_failure.mp4";
    // The same object is used again, so an error flag left over from the failed Open would show in
    // the put's result or in the summary.
    ASSERT_EQ(record->Open(path.c_str(), 0), RC_OK);
    EXPECT_EQ(record->PutDataSample(5, &data, bytes, 4, 0), RC_OK);
    EXPECT_EQ(std::string(record->Close()).find("error"), std::string::npos);
    record->ReleaseReference();
    std::remove(path.c_str());
}

TEST_F(PublicInterface, LinesAreSilentBelowTheirLevelAndAllAtMinusOne) {
    for (int mask : {1, -1}) {
        SCOPED_TRACE(mask);
        TraceCapture trace(mask);
        IVyrMediaRecord* record = nullptr;
        ASSERT_EQ(Lib().createRecord(&record), RC_OK);
        record->Open((::testing::TempDir() + "silent_lines.mp4").c_str(), 0);
        // Refused, as 9 is above the limit of 3, but its line is posted at a level that mask 1
        // hides.
        record->SetAudioMixCount(9);
        record->Close();
        record->ReleaseReference();
        Lib().createRecord(nullptr);  // a level-0 line
        // At mask 1 only the assertion line of the null factory call gets through, as the
        // lifecycle lines are at level 2 and no sample was dropped to cause a warning. At -1 even
        // level 0 is silent.
        size_t expected = mask >= 0 ? 1u : 0u;
        EXPECT_EQ(trace.Lines().size(), expected);
    }
}

}  // namespace
