/*
 * Pins the text that BuildRecordingSummary returns for tab-separated track listings and uses
 * mctest::IsJson to confirm that it is well-formed. The checker has a test of its own, because the
 * summary tests rely on its verdict. One of those compares fixed listings with their exact
 * summaries; the other feeds random bytes and asks only for a valid document with the expected
 * beginning. Both go through Summarize, which controls the memory the listing sits in.
 */
#include "recording_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "test_support.h"

namespace {

// Hands the listing over in a buffer of exactly its size, so the sanitizer build catches any
// read past its end.
std::string Summarize(std::string_view listing) {
    // For an empty listing this is still a non-null pointer, to an array of no elements. No
    // terminating NUL follows the bytes, and the buffer is freed on return, so the summary has to
    // own its text.
    auto exact = std::make_unique<char[]>(listing.size());
    std::copy(listing.begin(), listing.end(), exact.get());
    return BuildRecordingSummary(std::string_view(exact.get(), listing.size()));
}

TEST(JsonCheckerTest, RejectsWhatIsNotJson) {
    // The entries that are hard to read are a raw control byte, an unknown escape, a byte that no
    // UTF-8 text contains, an overlong form (C0 AF) and an encoded surrogate (ED A0 80). The last
    // entry is a whole object with one byte left over.
    for (std::string_view bad : {"", "{", "{\"a\"}", "[1,]", "\"a\"b\"", "\"\x01\"", "\"\\x\"", "\"\xff\"",
                                 "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "nan", "1.", "{\"a\":1}x"})
        EXPECT_FALSE(mctest::IsJson(bad)) << bad;
    EXPECT_TRUE(mctest::IsJson("{\"a\":[1,-2.5e3,true,null,\"\\u00e9\xc3\xa9\"]}"));
}

TEST(RecordingSummaryTest, TurnsListingsIntoStreams) {
    const struct {
        const char* name;
        // A view with its own length, because the last case contains a NUL byte; its 21 counts the
        // bytes up to and including the final line feed. The summary can be a plain C string,
        // since it shows that NUL as an escape.
        std::string_view listing;
        // Compared byte for byte, so the order of the keys, the six decimals and the blanks inside
        // fs are all pinned. A number that cannot be read loses its key: "1e999 secs" gives no
        // duration, and 2147483648, one above the 32-bit int range, gives no samplerate, while
        // -2147483648 still fits.
        const char* summary;
    } cases[] = {
        {"worked example",
         "Track\tType\tInfo\n"
         "1\tvideo\tH264 Main@3.1, 61.400 secs, 812 kbps, 1280x720 @ 15.000000 fps\n"
         "2\taudio\tMPEG-4 AAC LC, 61.440 secs, 64 kbps, 48000 Hz\n",
         R"~({"streams":[{"codec":"H264 Main@3.1","duration":61.400000,"fps":15.000000,"fs":" 1280x720 ","type":"video"},)~"
         R"~({"codec":"MPEG-4 AAC LC","duration":61.440000,"samplerate":48000,"type":"audio"}]})~"},
        {"a meeting: six video tracks, two data tracks, mp3 audio, other track kinds",
         "Track\tType\tInfo\n"
         "1\tvideo\tH264 High@4.0, 3600.250 secs, 2400 kbps, 1920x1080 @ 29.970000 fps\n"
         "2\tvideo\tH264 Baseline@3.1, 3599.000 secs, 600 kbps, 640x360 @ 15.000000 fps\n"
         "3\taudio\tMPEG-1 Layer 3, 3600.000 secs, 128 kbps, 44100 Hz\n"
         "4\tvideo\tH264 Main@3.1, 1200.004 secs, 300 kbps, 1280x720 @ 5.000000 fps\n"
         "5\tvideo\tH264 Main@3.1, 10.000 secs, 30 kbps, 1280x720 @ 1.500000 fps\n"
         "6\tvideo\tH264 Main@3.1, 0.000 secs, 0 kbps, 1280x720 @ 0.000000 fps\n"
         "7\tvideo\tH264 Main@3.1, 3.333 secs, 90 kbps, 1366x768 @ 30.000000 fps\n"
         "8\tvideo\tmp4v(0), 3500.000 secs, 1 kbps, 0x0 @ 2.000000 fps\n"
         "9\tvideo\tmp4v(0), 12.000 secs, 0 kbps, 0x0 @ 0.500000 fps\n"
         "10\tod\tObject Descriptors\n"
         "11\tscene\tBIFS\n"
         "12\thint\tPayload H264 for track 1\n"
         "13\tcontrol\tSDP, 3600.000 secs\n"
         "14\ttext\n",
         R"~({"streams":[)~"
         R"~({"codec":"H264 High@4.0","duration":3600.250000,"fps":29.970000,"fs":" 1920x1080 ","type":"video"},)~"
         R"~({"codec":"H264 Baseline@3.1","duration":3599.000000,"fps":15.000000,"fs":" 640x360 ","type":"video"},)~"
         R"~({"codec":"MPEG-1 Layer 3","duration":3600.000000,"samplerate":44100,"type":"audio"},)~"
         R"~({"codec":"H264 Main@3.1","duration":1200.004000,"fps":5.000000,"fs":" 1280x720 ","type":"video"},)~"
         R"~({"codec":"H264 Main@3.1","duration":10.000000,"fps":1.500000,"fs":" 1280x720 ","type":"video"},)~"
         R"~({"codec":"H264 Main@3.1","duration":0.000000,"fps":0.000000,"fs":" 1280x720 ","type":"video"},)~"
         R"~({"codec":"H264 Main@3.1","duration":3.333000,"fps":30.000000,"fs":" 1366x768 ","type":"video"},)~"
         R"~({"codec":"mp4v(0)","duration":3500.000000,"fps":2.000000,"fs":" 0x0 ","type":"video"},)~"
         R"~({"codec":"mp4v(0)","duration":12.000000,"fps":0.500000,"fs":" 0x0 ","type":"video"},)~"
         R"~({"codec":"Object Descriptors","type":"od"},{"codec":"BIFS","type":"scene"},)~"
         R"~({"codec":"Payload H264 for track 1","type":"hint"},{"codec":"SDP","duration":3600.000000,"type":"control"},)~"
         R"~({"type":"text"}]})~"},
        {"header only", "Track\tType\tInfo\n", R"~({"streams":[]})~"},
        {"header without line feed", "Track\tType\tInfo", R"~({"streams":[]})~"},
        {"empty listing", "", R"~({"streams":[]})~"},
        {"any header is skipped", "1\tvideo\tH264, 1 secs, 1 kbps, 2x2 @ 3 fps\n4\ttext\n",
         R"~({"streams":[{"type":"text"}]})~"},
        {"empty lines give empty objects", "H\n1\ttext\n\n\n2\tod\tObject Descriptors",
         R"~({"streams":[{"type":"text"},{},{},{"codec":"Object Descriptors","type":"od"}]})~"},
        {"no tab: the id alone sets nothing", "H\n17\n", R"~({"streams":[{}]})~"},
        {"trailing tab opens no column", "H\n1\ttext\t\n", R"~({"streams":[{"type":"text"}]})~"},
        {"adjacent tabs give an empty column", "H\n1\t\tH264, 2 secs\n2\tvideo\t\t\n",
         R"~({"streams":[{"codec":"H264","duration":2.000000,"type":""},{"type":"video"}]})~"},
        {"no @ in the frame size", "H\n1\tvideo\tH264, 1.5 secs, 0 kbps, 640x360\n",
         R"~({"streams":[{"codec":"H264","duration":1.500000,"fs":" 640x360","type":"video"}]})~"},
        {"Audio with a capital is not audio", "H\n2\tAudio\tAAC, 2.000 secs, 64 kbps, 48000 Hz\n",
         R"~({"streams":[{"codec":"AAC","duration":2.000000,"fs":" 48000 Hz","type":"Audio"}]})~"},
        {"later items and columns change nothing",
         "H\n1\tvideo\tH264, 1 secs, 5 kbps, 2x2 @ 25 fps, 7 more @ 9, x\tcol\t@\n",
         R"~({"streams":[{"codec":"H264","duration":1.000000,"fps":25.000000,"fs":" 2x2 ","type":"video"}]})~"},
        {"numbers: longest prefix, white space skipped",
         "H\n1\tvideo\tc, \f+.5e1e secs, x, 1x1 @-1.E2fps\n2\taudio\tc, 0x10 secs, x,  +22050.9 Hz\n",
         R"~({"streams":[{"codec":"c","duration":5.000000,"fps":-100.000000,"fs":" 1x1 ","type":"video"},)~"
         R"~({"codec":"c","duration":0.000000,"samplerate":22050,"type":"audio"}]})~"},
        {"numbers that cannot be read are left out",
         "H\n1\tvideo\tc, nan secs, x, 1x1 @ inf fps\n2\taudio\tc, 1e999 secs, x, 2147483648 Hz\n"
         "3\taudio\tc, - secs, x, -2147483649\n4\tvideo\tc, ., x, @\n5\taudio\tc, +-1, x, -2147483648 Hz\n",
         R"~({"streams":[{"codec":"c","fs":" 1x1 ","type":"video"},{"codec":"c","type":"audio"},)~"
         R"~({"codec":"c","type":"audio"},{"codec":"c","fs":" ","type":"video"},)~"
         R"~({"codec":"c","samplerate":-2147483648,"type":"audio"}]})~"},
        {"short info columns", "H\n1\taudio\tAAC\n2\taudio\tAAC, 3 secs, 1 kbps\n3\tvideo\t,,,,\n",
         R"~({"streams":[{"codec":"AAC","type":"audio"},{"codec":"AAC","duration":3.000000,"type":"audio"},)~"
         R"~({"codec":"","fs":"","type":"video"}]})~"},
        // Text from the file is made safe to stand in JSON; plain ASCII and UTF-8 pass unchanged.
        {"carriage returns stay, escaped",
         "H\r\n1\tod\tObject Descriptors\r\n2\taudio\tAAC, 1 secs, 1 kbps, 8000 Hz\r\n",
         R"~({"streams":[{"codec":"Object Descriptors\u000d","type":"od"},)~"
         R"~({"codec":"AAC","duration":1.000000,"samplerate":8000,"type":"audio"}]})~"},
        {"quotes, backslashes, control bytes and stray bytes",
         std::string_view("H\n1\tte\"x\\t\x01\0\n2\t\xff\xc3\xa9\xe2\x82\n", 21),
         R"~({"streams":[{"type":"te\"x\\t\u0001\u0000"},{"type":"\ufffdé\ufffd\ufffd"}]})~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string summary = Summarize(c.listing);
        EXPECT_EQ(summary, c.summary);
        // Checks the table too: a malformed expectation could otherwise pass the comparison above.
        EXPECT_TRUE(mctest::IsJson(summary)) << summary;
    }
}

// Whatever bytes the listing holds, the result is one complete JSON document.
TEST(RecordingSummaryTest, AnyListingGivesValidJson) {
    // Mixes the characters that steer the parsing with quotes, control bytes and parts of UTF-8
    // sequences. They are drawn one at a time, so C3 followed by A9 makes a letter, while either
    // alone is a stray byte.
    static constexpr char kAlphabet[] = "\t\n\r,@ 0123456789.eE+-xaudio\"\\\x01\x80\xc3\xa9\xff";
    std::mt19937 random(20261222);
    // Both bounds are inclusive and sizeof counts the terminating NUL, so the last usable index is
    // sizeof minus 2: three characters would give size 4 and index 2.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::uniform_int_distribution<size_t> length(0, 80);
    for (int round = 0; round < 3000; ++round) {
        std::string listing(length(random), '\0');
        for (char& c : listing) c = kAlphabet[pick(random)];
        const std::string summary = Summarize(listing);
        ASSERT_TRUE(mctest::IsJson(summary)) << "listing: " << listing << "\nsummary: " << summary;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ASSERT_EQ(summary.rfind("{\"streams\":[", 0), 0u) << summary;
    }
}

}  // namespace
