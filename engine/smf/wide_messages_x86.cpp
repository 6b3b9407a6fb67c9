#include "engine/smf/wide_messages.h"

// GCC 12 warns of an uninitialized value inside its own AVX-512 header
// wherever an unmasked form is used (its bug 105593): not ours to mend.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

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

#define SORVANE_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt")))

// Each lane's value from the lane before, the first lane's from the last of `before`.
SORVANE_WIDE inline __m512i laneBefore(__m512i values, __m512i before) noexcept {
    return _mm512_alignr_epi64(values, before, 7);
}

// Eight messages at a time, one in each 64-bit lane, as the records lie: its
// time (the low half, made a 64-bit number) and its word. Each message's
// bytes are put in its lane, its delta in one byte or two, then its status and
// data bytes; the bytes a message does not write (its status where it runs
// on, a second data byte it does not have) are left out as the vector is
// compressed, and what is left is stored at once. The first message the
// loop one at a time would not write here (a delta of 2^14 or more, a time
// before the last, anything but a channel message) ends the run, the messages
// before it written.
template <std::size_t Stride>
SORVANE_WIDE std::size_t putEightAtATime(const void* records, std::size_t n, MessageCursor& c) noexcept {
    static_assert(Stride == 8 || Stride == 16);
    const auto* const in = static_cast<const std::uint8_t*>(records);
    // Records of 16 bytes (events) hold the same 8 bytes first: those of eight, from two loads.
    const __m512i firstHalves = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i statusBits = _mm512_set1_epi64(0xFF00);
    const __m512i wordBytes = _mm512_set1_epi64(0xFFFFFF00);
    const __m512i kindOtherBits = _mm512_set1_epi64(0xFE);
    const __m512i longKind = _mm512_set1_epi64(1);
    const __m512i shortestLongerDelta = _mm512_set1_epi64(0x4000);
    const __m512i shortestTwoByteDelta = _mm512_set1_epi64(0x80);
    const __m512i lowSeven = _mm512_set1_epi64(0x7F);
    const __m512i continued = _mm512_set1_epi64(0x80);
    const __m512i byteShift = _mm512_set1_epi64(8);
    const __m512i firstByte = _mm512_set1_epi64(0xFF);
    // A message always writes the (last byte of its) delta and its first data
    // byte; its status and second data byte where these say.
    const __m512i always = _mm512_set1_epi64(0x00FF00FF);
    const __m512i statusByte = _mm512_set1_epi64(0x0000FF00);
    const __m512i secondDataByte = _mm512_set1_epi64(0xFF000000);
    // The time and the status before each block, in its last lane.
    __m512i timesBefore = _mm512_set1_epi64(c.time);
    __m512i statusesBefore = _mm512_set1_epi64(c.status);
    unsigned lastLane = 7;
    std::uint8_t* p = c.p;
    const std::uint8_t* const last = c.last;
    // Eight messages take 40 bytes at most. A whole block is the rule: the
    // next block is read from a place known before this one is looked at, not
    // from one that waits for what this block holds. (Two blocks a round
    // took as long.)
    std::size_t done = 0;
    while (n - done >= 8 && last - p >= 36) {
        const std::uint8_t* const at = in + Stride * done;
        __m512i record = _mm512_loadu_si512(at);
        if constexpr (Stride == 16) record = _mm512_permutex2var_epi64(record, firstHalves, _mm512_loadu_si512(at + 64));
        const __m512i times = _mm512_srai_epi64(_mm512_slli_epi64(record, 32), 32);
        const __m512i words = _mm512_srli_epi64(record, 32);
        // The difference of two 32-bit times as a 64-bit number: one that goes
        // back is below 0, and so above every delta taken as unsigned.
        const __m512i deltas = _mm512_sub_epi64(times, laneBefore(times, timesBefore));
        const __mmask8 quick = _mm512_cmplt_epu64_mask(deltas, shortestLongerDelta) & _mm512_testn_epi64_mask(words, kindOtherBits);
        const unsigned lanes = quick == 0xFF ? 8 : _tzcnt_u32(~static_cast<unsigned>(quick));
        if (lanes == 0) break;
        const __m512i statuses = _mm512_and_si512(words, statusBits);
        const __mmask8 runsOn = _mm512_cmpeq_epi64_mask(statuses, laneBefore(statuses, statusesBefore));
        __m512i kept = _mm512_mask_or_epi64(always, static_cast<__mmask8>(~runsOn), always, statusByte);
        kept = _mm512_mask_or_epi64(kept, _mm512_test_epi64_mask(words, longKind), kept, secondDataByte);
        // A delta of two bytes: the first (its high bits, and the bit that says
        // more follows) comes before, everything else one byte on.
        const __mmask8 twoBytes = _mm512_cmpge_epu64_mask(deltas, shortestTwoByteDelta);
        const __m512i shift = _mm512_maskz_mov_epi64(twoBytes, byteShift);
        const __m512i leading = _mm512_maskz_or_epi64(twoBytes, _mm512_srli_epi64(deltas, 7), continued);
        __m512i bytes = _mm512_or_si512(_mm512_and_si512(deltas, lowSeven), _mm512_and_si512(words, wordBytes));
        bytes = _mm512_or_si512(_mm512_sllv_epi64(bytes, shift), leading);
        kept = _mm512_sllv_epi64(kept, shift);
        kept = _mm512_mask_or_epi64(kept, twoBytes, kept, firstByte);
        if (lanes < 8) [[unlikely]]
            kept = _mm512_maskz_mov_epi64(static_cast<__mmask8>(_bzhi_u32(0xFF, lanes)), kept);
        const __mmask64 keptBytes = _mm512_test_epi8_mask(kept, kept);
        const unsigned count = static_cast<unsigned>(_mm_popcnt_u64(keptBytes));
        _mm512_mask_storeu_epi8(p, _cvtu64_mask64(_bzhi_u64(~0ull, count)), _mm512_maskz_compress_epi8(keptBytes, bytes));
        p += count;
        timesBefore = times;
        statusesBefore = statuses;
        lastLane = lanes - 1;
        done += lanes;
        // Up to the first message that ends the run.
        if (lanes < 8) [[unlikely]]
            break;
    }
    if (done == 0) return 0;
    // The last message written is in lane `lastLane` of timesBefore and statusesBefore.
    alignas(64) std::int64_t times[8];
    alignas(64) std::uint64_t statuses[8];
    _mm512_store_si512(times, timesBefore);
    _mm512_store_si512(statuses, statusesBefore);
    c.p = p;
    c.time = static_cast<std::int32_t>(times[lastLane]);
    c.status = static_cast<std::uint32_t>(statuses[lastLane]);
    return done;
}

}  // namespace

extern const bool kMessagesWide = detectWideMessages();

std::size_t putMessagesWide(const void* records, std::size_t stride, std::size_t n, MessageCursor& cursor) noexcept {
    if (!kMessagesWide) return 0;
    return stride == 16 ? putEightAtATime<16>(records, n, cursor) : putEightAtATime<8>(records, n, cursor);
}

}  // namespace sorvane
