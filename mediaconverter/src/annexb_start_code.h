#ifndef MEDIACONVERTER_ANNEXB_START_CODE_H
#define MEDIACONVERTER_ANNEXB_START_CODE_H

// Start codes of an H.264 byte stream (00 00 01, or 00 00 00 01), found without touching the
// bytes one at a time: every byte of every whole frame passes through here, so the scan runs
// many bytes a step. Where the processor has AVX2 it compares whole codes, 64 positions a step,
// with no branch on the bytes: compressed data holds a 01 byte in about one 64-byte step in
// five, and the misses on such branches, not the compares, would set the pace on bytes that
// come from memory. Header-only, so that the tests and benchmarks cut their streams exactly as
// the recorder does.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VYR_ANNEXB_AVX2 1
#endif

namespace vyr {

// Length of the start code at i (4 for 00 00 00 01, 3 for 00 00 01), 0 when there is none.
inline uint32_t StartCodeLengthAt(const uint8_t* data, size_t i, size_t length) {
    if (i + 3 > length || data[i] != 0 || data[i + 1] != 0) return 0;
    if (data[i + 2] == 1) return 3;
    return i + 4 <= length && data[i + 2] == 0 && data[i + 3] == 1 ? 4 : 0;
}

namespace annexb_detail {

// The first i >= from with 00 00 01 at i; length when there is none. Any processor.
inline size_t FindThreeByteCodeSse2(const uint8_t* data, size_t from, size_t length) {
    if (length < 3 || from > length - 3) return length;
    // A 01 at k may end a code that begins at k - 2 >= from.
    size_t k = from + 2;
#if defined(__SSE2__)
    const __m128i ones = _mm_set1_epi8(1);
    // Sixty-four bytes a step while no 01 is among them, which is nearly always.
    while (k + 64 <= length) {
        const __m128i* p = reinterpret_cast<const __m128i*>(data + k);
        const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(p), ones);
        const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), ones);
        const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(p + 2), ones);
        const __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), ones);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            uint64_t mask = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                            static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                            static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                            static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
            while (mask != 0) {
                const size_t at = k + static_cast<size_t>(__builtin_ctzll(mask));
                if (data[at - 1] == 0 && data[at - 2] == 0) return at - 2;
                mask &= mask - 1;
            }
        }
        k += 64;
    }
    while (k + 16 <= length) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, ones)));
        while (mask != 0) {
            const size_t at = k + static_cast<size_t>(__builtin_ctz(mask));
            if (data[at - 1] == 0 && data[at - 2] == 0) return at - 2;
            mask &= mask - 1;
        }
        k += 16;
    }
#endif
    for (; k < length; ++k)
        if (data[k] == 1 && data[k - 1] == 0 && data[k - 2] == 0) return k - 2;
    return length;
}

#if defined(VYR_ANNEXB_AVX2)
// The same with AVX2: a code ends at k when byte k is 01 and bytes k-1 and k-2 are 00, so three
// loads a byte apart and their compares give every code's position at once.
// Bytes n of the result are all ones where a code ends at p + n.
__attribute__((target("avx2"), always_inline)) inline __m256i CodesEndingAtAvx2(const uint8_t* p) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ends = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8(1));
    const __m256i z1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)), zero);
    const __m256i z2 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2)), zero);
    return _mm256_and_si256(ends, _mm256_and_si256(z1, z2));
}

__attribute__((target("avx2"))) inline size_t FindThreeByteCodeAvx2(const uint8_t* data, size_t from,
                                                                     size_t length) {
    if (length < 3 || from > length - 3) return length;
    size_t k = from + 2;  // loads start at k - 2 >= from
    while (k + 64 <= length) {
        const __m256i a = CodesEndingAtAvx2(data + k), b = CodesEndingAtAvx2(data + k + 32);
        const __m256i any = _mm256_or_si256(a, b);
        if (!_mm256_testz_si256(any, any)) {
            const uint64_t mask = static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(a))) |
                                  static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32;
            return k + static_cast<size_t>(__builtin_ctzll(mask)) - 2;
        }
        k += 64;
    }
    if (k + 32 <= length) {
        if (const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(CodesEndingAtAvx2(data + k))))
            return k + static_cast<size_t>(__builtin_ctz(mask)) - 2;
        k += 32;
    }
    for (; k < length; ++k)
        if (data[k] == 1 && data[k - 1] == 0 && data[k - 2] == 0) return k - 2;
    return length;
}

inline bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

inline size_t FindThreeByteCode(const uint8_t* data, size_t from, size_t length) {
#if defined(VYR_ANNEXB_AVX2)
    if (HasAvx2()) return FindThreeByteCodeAvx2(data, from, length);
#endif
    return FindThreeByteCodeSse2(data, from, length);
}

}  // namespace annexb_detail

struct StartCode {
    size_t position;  // where its first byte is; the buffer's length when none was found
    uint32_t length;  // 3 or 4; 0 when none was found
};

// The first start code that begins at or after from: the smallest i >= from with a start code
// at i, so a 00 00 00 01 is taken whole, and of more zeros before a 01 all but the last three
// stay with the bytes before them.
inline StartCode FindStartCode(const uint8_t* data, size_t from, size_t length) {
    const size_t at = annexb_detail::FindThreeByteCode(data, from, length);
    if (at == length) return {length, 0};
    if (at > from && data[at - 1] == 0) return {at - 1, 4};
    return {at, 3};
}

}  // namespace vyr

#endif
