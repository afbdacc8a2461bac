#include "annexb_start_code.h"
#include "frame_start_codes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using vyr::FindStartCode;
using vyr::StartCode;

// The definition, a byte at a time: the first i >= from with a start code at i.
StartCode Reference(const std::vector<uint8_t>& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (const uint32_t n = vyr::StartCodeLengthAt(s.data(), i, s.size())) return {i, n};
    return {s.size(), 0};
}

// Buffers dense in zeros and ones, so codes, near-codes and runs of zeros fall on every offset
// of the scans' 16-, 32- and 64-byte steps, at both ends and across step boundaries: every scan
// this processor can run finds the three-byte codes, and FindStartCode (with the scan the
// recorder picks) the codes as the recorder takes them, a 00 00 00 01 whole.
TEST(AnnexBStartCode, FindsWhatAByteByByteScanFinds) {
    std::vector<std::pair<const char*, size_t (*)(const uint8_t*, size_t, size_t)>> scans = {
        {"SSE2", vyr::annexb_detail::FindThreeByteCodeSse2}};
#if defined(VYR_ANNEXB_AVX2)
    if (vyr::annexb_detail::HasAvx2()) scans.push_back({"AVX2", vyr::annexb_detail::FindThreeByteCodeAvx2});
#endif
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> s(random() % 200);
        for (uint8_t& b : s) {
            const unsigned r = random() % 8;
            b = r < 4 ? 0 : r < 6 ? 1 : static_cast<uint8_t>(random());
        }
        for (size_t from = 0; from <= s.size() + 1; ++from) {
            const StartCode want = Reference(s, from), got = FindStartCode(s.data(), from, s.size());
            ASSERT_EQ(got.position, want.position) << "from " << from;
            ASSERT_EQ(got.length, want.length) << "from " << from;
            // The three-byte code is the code itself, or the last three bytes of a four-byte one.
            const size_t three = want.length == 0 ? s.size() : want.position + (want.length == 4 ? 1 : 0);
            for (const auto& [name, scan] : scans) ASSERT_EQ(scan(s.data(), from, s.size()), three) << name << " from " << from;
        }
    }
}

// A frame's start codes listed once, then handed out in the order a scan from each code's end
// finds them: the same codes as scanning, also past the list's capacity and with none at all.
TEST(AnnexBStartCode, AFramesListedCodesAreTheCodesAScanFinds) {
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> s(random() % 300);
        // Sparse codes in some rounds (a few NAL units), dense ones in others (more than the list holds).
        const unsigned density = round % 2 ? 4 : 40;
        for (uint8_t& b : s) {
            const unsigned r = random() % density;
            b = r < 2 ? 0 : r < 3 ? 1 : static_cast<uint8_t>(random() | 2);
        }
        const uint32_t length = static_cast<uint32_t>(s.size());
        const uint32_t from = length ? static_cast<uint32_t>(random() % 5 % (length + 1)) : 0;
        vyr::FrameStartCodes listed;
        listed.List(s.data(), from, length);
        vyr::FrameStartCodes::Cursor cursor(listed);
        uint32_t at = from;
        for (;;) {
            const StartCode want = FindStartCode(s.data(), at, length), got = cursor.Next(s.data(), at, length);
            ASSERT_EQ(got.position, want.position) << "from " << at;
            ASSERT_EQ(got.length, want.length) << "from " << at;
            if (want.length == 0) break;
            at = static_cast<uint32_t>(want.position) + want.length;
        }
    }
}

// A list never made, or one asked from another start, lists nothing it would not find by scanning.
TEST(AnnexBStartCode, AnUnlistedFrameIsScanned) {
    const std::vector<uint8_t> s = {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 9};
    const vyr::FrameStartCodes none;
    vyr::FrameStartCodes::Cursor fresh(none);
    EXPECT_EQ(fresh.Next(s.data(), 4, 14).position, 5u);
    vyr::FrameStartCodes listed;
    listed.List(s.data(), 4, 14);
    vyr::FrameStartCodes::Cursor elsewhere(listed);
    EXPECT_EQ(elsewhere.Next(s.data(), 9, 14).position, 9u);
}

}  // namespace
