#ifndef MEDIACONVERTER_FRAME_START_CODES_H
#define MEDIACONVERTER_FRAME_START_CODES_H

// The start codes of a whole frame, found on the putting thread while its bytes are still in
// the cache, and carried to the worker with the frame: the worker then cuts the frame into NAL
// units without reading it again, which, after the frame waited in the queue, would mean
// fetching every byte back from memory. A frame holds few NAL units; the list keeps the first
// kCapacity start codes and the worker scans on for any after them.

#include <cstddef>
#include <cstdint>

#include "annexb_start_code.h"
#include "mediaconverter/sample_records.h"

namespace vyr {

class FrameStartCodes {
public:
    static constexpr uint32_t kCapacity = 8;

    // Lists the start codes of data as a scan from `from` finds them, one after another, each
    // next one looked for behind the one before.
    void List(const uint8_t* data, uint32_t from, uint32_t length) {
        m_count = 0;
        m_complete = false;
        m_listedFrom = from;
        m_fourByte = 0;
        while (m_count < kCapacity) {
            const StartCode code = FindStartCode(data, from, length);
            if (code.length == 0) {
                m_complete = true;
                return;
            }
            m_position[m_count] = static_cast<uint32_t>(code.position);
            if (code.length == 4) m_fourByte = static_cast<uint8_t>(m_fourByte | 1u << m_count);
            ++m_count;
            from = static_cast<uint32_t>(code.position) + code.length;
        }
    }

    // Hands out the start codes in order, as FindStartCode would from each `from`. The first call
    // must come with the `from` List was given, each next with the end of the code before.
    class Cursor {
    public:
        explicit Cursor(const FrameStartCodes& codes) : m_codes(codes) {}
        StartCode Next(const uint8_t* data, uint32_t from, uint32_t length) {
            const FrameStartCodes& c = m_codes;
            // Off the listed sequence (never in this recorder, but cheap to be sure of): scan.
            if (m_next == 0 && from != c.m_listedFrom) m_scanning = true;
            if (!m_scanning) {
                if (m_next < c.m_count) {
                    const uint32_t n = m_next++;
                    return {c.m_position[n], (c.m_fourByte >> n & 1u) != 0 ? 4u : 3u};
                }
                if (c.m_complete) return {length, 0};
                m_scanning = true;
            }
            return FindStartCode(data, from, length);
        }

    private:
        const FrameStartCodes& m_codes;
        uint32_t m_next = 0;
        bool m_scanning = false;
    };

private:
    uint32_t m_position[kCapacity] = {};
    uint32_t m_listedFrom = 0;
    uint8_t m_count = 0;
    uint8_t m_fourByte = 0;   // bit n: code n is 00 00 00 01
    bool m_complete = false;  // no start code after the listed ones (a list never made lists nothing)
};

// What a whole frame's put carries to the worker besides its bytes.
struct VideoFrameInfo {
    VideoSampleInfo info;
    FrameStartCodes codes;
};

}  // namespace vyr

#endif
