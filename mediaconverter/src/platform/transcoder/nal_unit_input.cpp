/*
 * Recognises how H.264 bytes are framed and rewrites them behind start codes, so that data
 * arriving in different forms can be joined in one buffer. The copy loop for length-prefixed data
 * makes no bounds checks of its own: it relies on detection having walked the same lengths to the
 * exact end.
 */
#include "nal_unit_input.h"

#include <new>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Each byte is widened before its shift; promoted to a signed int, one of 0x80 or more would
// overflow at << 24.
uint32_t readBigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool tilesWithLengths(const uint8_t* data, size_t length) {
    size_t pos = 0;
    while (pos < length) {
        if (length - pos < 4) return false;
        const uint32_t unit = readBigEndian32(data + pos);
        pos += 4;
        // Compared with what is left, so that a huge length cannot wrap pos. A unit of at least
        // one byte also keeps the header read below within the data.
        if (unit == 0 || unit > length - pos) return false;
        if (data[pos] & 0x80) return false;  // a NAL header's forbidden bit is 0
        pos += unit;
    }
    return true;
}

bool startsWithStartCode(const uint8_t* data, size_t length) {
    return (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

}  // namespace

NalInputForm detectNalInputForm(const uint8_t* data, size_t length) {
    if (!data || length == 0 || data[0] != 0) return NalInputForm::SingleUnit;
    // Has to precede the start code test: the length of a 256 to 511 byte unit is 00 00 01 xx,
    // which also looks like a start code.
    if (tilesWithLengths(data, length)) return NalInputForm::LengthPrefixed;
    if (startsWithStartCode(data, length)) return NalInputForm::AnnexB;
    return NalInputForm::SingleUnit;
}

bool appendAsAnnexB(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    if (!data || length == 0) return true;
    try {
        switch (detectNalInputForm(data, length)) {
            case NalInputForm::AnnexB:
                out.insert(out.end(), data, data + length);
                break;
            case NalInputForm::SingleUnit:
                out.insert(out.end(), kStartCode, kStartCode + 4);
                out.insert(out.end(), data, data + length);
                break;
            case NalInputForm::LengthPrefixed:
                for (size_t pos = 0; pos < length;) {
                    const uint32_t unit = readBigEndian32(data + pos);  // tiling checked by detection
                    pos += 4;
                    out.insert(out.end(), kStartCode, kStartCode + 4);
                    out.insert(out.end(), data + pos, data + pos + unit);
                    pos += unit;
                }
                break;
        }
    } catch (const std::bad_alloc&) {
        // Units copied before the failure stay in out, so it may end with an incomplete one.
        return false;
    }
    return true;
}
