/*
 * Compresses 64-byte blocks into an eight-word SHA-256 state with the x86 SHA instructions. The
 * state is regrouped into two registers once, each block runs its 64 rounds as sixteen groups of
 * four, and the usual word order is restored once at the end. Four message registers form a
 * rolling window over the schedule, filled from the block and then refreshed in place.
 */
#include "base/sha256.h"

#include <immintrin.h>

extern const uint32_t kSha256RoundConstants[64];

namespace {

// Four rounds: the instruction does two per call, taking the words from the low half of `wk`.
inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, int group) {
  // Each group takes its own four constants: group 5 loads entries 20 to 23.
  __m128i wk = _mm_add_epi32(
      w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group)));
  // After two rounds the old ABEF is the new CDGH, so the result overwrites `cdgh` and the second
  // call swaps the roles; after four rounds both names are right again.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  wk = _mm_shuffle_epi32(wk, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// The next four schedule words from the previous sixteen (w0 oldest).
inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  // The words seven back straddle two registers: with w2 = W8..W11 and w3 = W12..W15, the 4-byte
  // shift yields W9..W12, as W16..W19 need.
  const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

}  // namespace

void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t blocks) {
  // Message words are big-endian, so the bytes are reversed within each 32-bit lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // The instructions keep the state as the word pairs ABEF and CDGH.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Register names read from the highest lane down: memory order a, b, c, d loads as "dcba".
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
    four_rounds(abef, cdgh, w0, 0);
    four_rounds(abef, cdgh, w1, 1);
    four_rounds(abef, cdgh, w2, 2);
    four_rounds(abef, cdgh, w3, 3);
    for (int group = 4; group < 16; group += 4) {
      // Each result replaces the oldest four words, so the arguments rotate by one register per
      // call.
      w0 = next_words(w0, w1, w2, w3);
      four_rounds(abef, cdgh, w0, group);
      w1 = next_words(w1, w2, w3, w0);
      four_rounds(abef, cdgh, w1, group + 1);
      w2 = next_words(w2, w3, w0, w1);
      four_rounds(abef, cdgh, w2, group + 2);
      w3 = next_words(w3, w0, w1, w2);
      four_rounds(abef, cdgh, w3, group + 3);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
