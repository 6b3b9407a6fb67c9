#include "engine/smf/wide_messages.h"

#include <immintrin.h>

namespace sorvane {
namespace {

// AVX-512 with the compression of bytes (AVX512-VBMI2): Intel from Ice Lake
// on, AMD from Zen 4 on. Asked once; a processor without them writes every
// message one at a time.
bool detectWideMessages() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
const bool kWideMessages = detectWideMessages();

// Each lane's value from the lane before, the first lane's from the last of `before`.
// (The unmasked form leaves GCC 12 warning of an uninitialized value in its own header.)
__attribute__((target("avx512f"))) inline __m512i laneBefore(__m512i values, __m512i before) noexcept {
    return _mm512_mask_alignr_epi32(values, 0xFFFF, values, before, 15);
}

// Sixteen messages at a time: their times and words taken apart, each delta
// against the time before it, and each message's four bytes (the delta and
// the word's status and data bytes) put in one vector; the bytes a message
// does not write (its status where it runs on, a second data byte it does not
// have) are left out as the vector is compressed, and what is left is stored
// at once. The first message that the loop one at a time would stop at
// (a delta of 2^7 or more, a time before the last, anything but a channel
// message) ends the run, the messages before it written.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt")))
std::size_t putSixteenAtATime(const void* records, std::size_t n, MessageCursor& c) noexcept {
    const auto* const in = static_cast<const std::uint8_t*>(records);
    const __m512i evenLanes = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i oddLanes = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    // A message always writes its delta and first data byte; its status and
    // second data byte where these say.
    const __m512i always = _mm512_set1_epi32(0x00FF00FF);
    const __m512i statusByte = _mm512_set1_epi32(0x0000FF00);
    const __m512i secondDataByte = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
    const __m512i statusBits = _mm512_set1_epi32(0xFF00);
    const __m512i wordBytes = _mm512_set1_epi32(static_cast<int>(0xFFFFFF00u));
    const __m512i kindOtherBits = _mm512_set1_epi32(0xFE);
    const __m512i longKind = _mm512_set1_epi32(1);
    const __m512i shortestLongDelta = _mm512_set1_epi32(0x80);
    // The time and the status before each block, in its last lane.
    __m512i timesBefore = _mm512_set1_epi32(c.time);
    __m512i statusesBefore = _mm512_set1_epi32(static_cast<int>(c.status));
    std::uint8_t* p = c.p;
    const std::uint8_t* const last = c.last;
    std::size_t done = 0;
    unsigned lanes = 16;
    // Sixteen messages take 64 bytes at most. A whole block is the rule: the
    // next block is read from a place known before this one is looked at, not
    // from one that waits for what this block holds.
    while (n - done >= 16 && last - p >= 60) {
        const __m512i low = _mm512_loadu_si512(in + 8 * done);
        const __m512i high = _mm512_loadu_si512(in + 8 * done + 64);
        const __m512i times = _mm512_permutex2var_epi32(low, evenLanes, high);
        const __m512i words = _mm512_permutex2var_epi32(low, oddLanes, high);
        const __m512i earlier = laneBefore(times, timesBefore);
        const __m512i deltas = _mm512_sub_epi32(times, earlier);
        // The time at or after the one before, by less than 2^7, and a channel message.
        const __mmask16 quick = _mm512_cmpge_epi32_mask(times, earlier) & _mm512_cmplt_epu32_mask(deltas, shortestLongDelta) &
                                _mm512_testn_epi32_mask(words, kindOtherBits);
        lanes = quick == 0xFFFF ? 16 : _tzcnt_u32(~static_cast<unsigned>(quick));
        if (lanes == 0) break;
        const __m512i statuses = _mm512_and_si512(words, statusBits);
        const __mmask16 runsOn = _mm512_cmpeq_epi32_mask(statuses, laneBefore(statuses, statusesBefore));
        __m512i kept = _mm512_mask_or_epi32(always, static_cast<__mmask16>(~runsOn), always, statusByte);
        kept = _mm512_mask_or_epi32(kept, _mm512_test_epi32_mask(words, longKind), kept, secondDataByte);
        if (lanes < 16) [[unlikely]]
            kept = _mm512_maskz_mov_epi32(static_cast<__mmask16>(_bzhi_u32(0xFFFF, lanes)), kept);
        const __mmask64 keptBytes = _mm512_test_epi8_mask(kept, kept);
        const __m512i bytes = _mm512_or_si512(_mm512_and_si512(words, wordBytes), deltas);
        const unsigned count = static_cast<unsigned>(_mm_popcnt_u64(keptBytes));
        _mm512_mask_storeu_epi8(p, _cvtu64_mask64(_bzhi_u64(~0ull, count)), _mm512_maskz_compress_epi8(keptBytes, bytes));
        p += count;
        timesBefore = times;
        statusesBefore = statuses;
        if (lanes < 16) [[unlikely]] {
            done += lanes;
            break;
        }
        done += 16;
    }
    if (done == 0) return 0;
    // The last message written is in the last lane of a whole block, or before the one that ended the run.
    const unsigned lastLane = lanes == 0 ? 15 : lanes - 1;
    alignas(64) std::int32_t times[16];
    alignas(64) std::uint32_t statuses[16];
    _mm512_store_si512(times, timesBefore);
    _mm512_store_si512(statuses, statusesBefore);
    c.p = p;
    c.time = times[lastLane];
    c.status = statuses[lastLane];
    return done;
}

}  // namespace

std::size_t putMessagesSixteenAtATime(const void* records, std::size_t n, MessageCursor& cursor) noexcept {
    return kWideMessages ? putSixteenAtATime(records, n, cursor) : 0;
}

}  // namespace sorvane
