#include "annexb_start_code.h"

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
// of the scan's sixteen- and sixty-four-byte steps, at both ends and across step boundaries.
TEST(AnnexBStartCode, FindsWhatAByteByByteScanFinds) {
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
        }
    }
}

}  // namespace
