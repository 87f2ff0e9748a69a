// Greys of 24-bit rows and the 24-bit to 1-bit reductions built on them:
// the automatic level, fixed threshold and ordered dithering. Each row
// kernel has its portable version first, then its vector variants, and is
// run through one function that picks the variant for the active vector
// level (core/cpu.h) each time it is called.
#include "core/bilevel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#endif

namespace {

// ---- grey of a 24-bit row ----------------------------------------------------------
// grey = v div 100 with v = 21 R + 71 G + 8 B <= 25500. The vector
// variants divide by a multiply and a shift, exact over that whole range.
constexpr bool DivideBy100Holds(uint32_t aMul, int aShift) {
  for (uint32_t v = 0; v <= 25500; ++v)
    if ((v * aMul) >> aShift != v / 100) return false;
  return true;
}
static_assert(DivideBy100Holds(5243, 19) && DivideBy100Holds(41944, 22));
static_assert(kGreyWeightR == 21 && kGreyWeightG == 71 && kGreyWeightB == 8);

void GreyRowPortable(const uint8_t* __restrict in, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i, in += 3)
    out[i] = uint8_t((in[2] * kGreyWeightR + in[1] * kGreyWeightG + in[0] * kGreyWeightB) / 100);
}

#ifdef QB_SIMD_X86
// Sixteen pixels (48 bytes) at a time: byte shuffles gather (blue, green)
// pairs and (red, 0) pairs, multiply-add gives 8 B + 71 G and 21 R in 16
// bits (no saturation: at most 19890 and 5355), then v div 100 as
// (v * 5243) >> 19. Returns the pixels done.
__attribute__((target("ssse3"))) size_t GreyRowSsse3(const uint8_t* in, uint8_t* out, size_t n) {
  const __m128i bgLo0 = _mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, -1, -1, -1, -1, -1);
  const __m128i bgLo1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 3, 5, 6);
  const __m128i rLo0 = _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m128i rLo1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, -1, 4, -1, 7, -1);
  const __m128i bgHi1 = _mm_setr_epi8(8, 9, 11, 12, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bgHi2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 1, 2, 4, 5, 7, 8, 10, 11, 13, 14);
  const __m128i rHi1 =
      _mm_setr_epi8(10, -1, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i rHi2 = _mm_setr_epi8(-1, -1, -1, -1, 0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1);
  const __m128i wBG = _mm_set1_epi16(short(kGreyWeightB | kGreyWeightG << 8));
  const __m128i wR = _mm_set1_epi16(kGreyWeightR);
  const __m128i k = _mm_set1_epi16(short(5243));
  size_t i = 0;
  for (; i + 16 <= n; i += 16, in += 48, out += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i bg0 = _mm_or_si128(_mm_shuffle_epi8(v0, bgLo0), _mm_shuffle_epi8(v1, bgLo1));
    const __m128i r0 = _mm_or_si128(_mm_shuffle_epi8(v0, rLo0), _mm_shuffle_epi8(v1, rLo1));
    const __m128i bg1 = _mm_or_si128(_mm_shuffle_epi8(v1, bgHi1), _mm_shuffle_epi8(v2, bgHi2));
    const __m128i r1 = _mm_or_si128(_mm_shuffle_epi8(v1, rHi1), _mm_shuffle_epi8(v2, rHi2));
    __m128i s0 = _mm_add_epi16(_mm_maddubs_epi16(bg0, wBG), _mm_maddubs_epi16(r0, wR));
    __m128i s1 = _mm_add_epi16(_mm_maddubs_epi16(bg1, wBG), _mm_maddubs_epi16(r1, wR));
    s0 = _mm_srli_epi16(_mm_mulhi_epu16(s0, k), 3);
    s1 = _mm_srli_epi16(_mm_mulhi_epu16(s1, k), 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(s0, s1));
  }
  return i;
}

// Bytes aP .. aP + 15 in lane 0 and aP + 48 .. aP + 63 in lane 1.
QB_TARGET_AVX2 inline __m256i LoadLanes48(const uint8_t* aP) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aP))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(aP + 48)), 1);
}
QB_TARGET_AVX2 inline __m256i BothLanes(__m128i aV) { return _mm256_broadcastsi128_si256(aV); }

// The SSSE3 kernel's shuffles on both 128-bit lanes at once: lane 0 holds
// pixels 0..15 (bytes 0..47) and lane 1 pixels 16..31 (bytes 48..95), so
// the in-lane byte shuffles and the in-lane pack keep the pixels in order.
// aLo and aHi get the weighted sums 21 R + 71 G + 8 B of pixels 0..7 and
// 16..23, and of 8..15 and 24..31, in 16-bit lanes.
QB_TARGET_AVX2 inline void WeightedAvx2(const uint8_t* in, __m256i& aLo, __m256i& aHi) {
  const __m256i bgLo0 =
      BothLanes(_mm_setr_epi8(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, -1, -1, -1, -1, -1));
  const __m256i bgLo1 =
      BothLanes(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 3, 5, 6));
  const __m256i rLo0 =
      BothLanes(_mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1));
  const __m256i rLo1 =
      BothLanes(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, -1, 4, -1, 7, -1));
  const __m256i bgHi1 =
      BothLanes(_mm_setr_epi8(8, 9, 11, 12, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i bgHi2 =
      BothLanes(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, 1, 2, 4, 5, 7, 8, 10, 11, 13, 14));
  const __m256i rHi1 =
      BothLanes(_mm_setr_epi8(10, -1, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i rHi2 =
      BothLanes(_mm_setr_epi8(-1, -1, -1, -1, 0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1));
  const __m256i wBG = _mm256_set1_epi16(short(kGreyWeightB | kGreyWeightG << 8));
  const __m256i wR = _mm256_set1_epi16(kGreyWeightR);
  const __m256i v0 = LoadLanes48(in), v1 = LoadLanes48(in + 16), v2 = LoadLanes48(in + 32);
  const __m256i bg0 =
      _mm256_or_si256(_mm256_shuffle_epi8(v0, bgLo0), _mm256_shuffle_epi8(v1, bgLo1));
  const __m256i r0 = _mm256_or_si256(_mm256_shuffle_epi8(v0, rLo0), _mm256_shuffle_epi8(v1, rLo1));
  const __m256i bg1 =
      _mm256_or_si256(_mm256_shuffle_epi8(v1, bgHi1), _mm256_shuffle_epi8(v2, bgHi2));
  const __m256i r1 = _mm256_or_si256(_mm256_shuffle_epi8(v1, rHi1), _mm256_shuffle_epi8(v2, rHi2));
  aLo = _mm256_add_epi16(_mm256_maddubs_epi16(bg0, wBG), _mm256_maddubs_epi16(r0, wR));
  aHi = _mm256_add_epi16(_mm256_maddubs_epi16(bg1, wBG), _mm256_maddubs_epi16(r1, wR));
}

// Thirty-two pixels (96 bytes) at a time, v div 100 as (v * 5243) >> 19.
// Returns the pixels done.
QB_TARGET_AVX2 size_t GreyRowAvx2(const uint8_t* in, uint8_t* out, size_t n) {
  const __m256i k = _mm256_set1_epi16(short(5243));
  size_t i = 0;
  for (; i + 32 <= n; i += 32, in += 96, out += 32) {
    __m256i s0, s1;
    WeightedAvx2(in, s0, s1);
    s0 = _mm256_srli_epi16(_mm256_mulhi_epu16(s0, k), 3);
    s1 = _mm256_srli_epi16(_mm256_mulhi_epu16(s1, k), 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(s0, s1));
  }
  return i;
}

#define QB_VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Bytes 0..31 (aHalf 0) or 32..63 of aV as 16-bit lanes.
QB_VBMI_TARGET inline __m512i Widen8(__m512i aV, int aHalf) {
  return _mm512_cvtepu8_epi16(aHalf ? _mm512_maskz_extracti64x4_epi64(0xFF, aV, 1)
                                    : _mm512_maskz_extracti64x4_epi64(0xFF, aV, 0));
}

// Sixty-four 24-bit pixels (192 bytes) split into their blue, green and red
// bytes, and the weighted sums 21 R + 71 G + 8 B (at most 25500) of pixels
// 0..31 and 32..63 in 16-bit lanes.
struct TChannelSplit {
  __m512i idx[3], idxHigh[3];
  __mmask64 high[3];
  QB_VBMI_TARGET TChannelSplit() {
    for (int c = 0; c < 3; ++c) {
      alignas(64) uint8_t lo[64], hi[64];
      uint64_t m = 0;
      for (int i = 0; i < 64; ++i) {
        const int at = 3 * i + c;  // byte of pixel i, channel c, in the 192
        lo[i] = uint8_t(at & 127);
        hi[i] = uint8_t(at & 63);
        if (at >= 128) m |= uint64_t(1) << i;
      }
      idx[c] = _mm512_load_si512(lo);
      idxHigh[c] = _mm512_load_si512(hi);
      high[c] = m;
    }
  }
  QB_VBMI_TARGET void Weighted(const uint8_t* p, __m512i& aLo, __m512i& aHi) const {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64),
                  c = _mm512_loadu_si512(p + 128);
    __m512i ch[3];
    for (int k = 0; k < 3; ++k)
      ch[k] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, idx[k], b), high[k],
                                           idxHigh[k], c);
    const __m512i wb = _mm512_set1_epi16(kGreyWeightB), wg = _mm512_set1_epi16(kGreyWeightG),
                  wr = _mm512_set1_epi16(kGreyWeightR);
    aLo = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(Widen8(ch[2], 0), wr),
                                            _mm512_mullo_epi16(Widen8(ch[1], 0), wg)),
                           _mm512_mullo_epi16(Widen8(ch[0], 0), wb));
    aHi = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(Widen8(ch[2], 1), wr),
                                            _mm512_mullo_epi16(Widen8(ch[1], 1), wg)),
                           _mm512_mullo_epi16(Widen8(ch[0], 1), wb));
  }
};

// Greys 64 pixels at a time (v div 100 as (v * 41944) >> 22); returns the
// pixels done.
QB_VBMI_TARGET size_t GreyRowAvx512(const uint8_t* p, uint8_t* g, size_t n) {
  static const TChannelSplit split;
  const __m512i magic = _mm512_set1_epi16(int16_t(41944));
  size_t x = 0;
  for (; x + 64 <= n; x += 64, p += 192) {
    __m512i lo, hi;
    split.Weighted(p, lo, hi);
    lo = _mm512_srli_epi16(_mm512_mulhi_epu16(lo, magic), 6);
    hi = _mm512_srli_epi16(_mm512_mulhi_epu16(hi, magic), 6);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x),
                        _mm512_maskz_cvtepi16_epi8(0xFFFFFFFFu, lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x + 32),
                        _mm512_maskz_cvtepi16_epi8(0xFFFFFFFFu, hi));
  }
  return x;
}
#endif

}  // namespace

void GreyOfRow(const uint8_t* aSrc24, uint8_t* aGrey, size_t aCount) {
  size_t done = 0;
#ifdef QB_SIMD_X86
  if (SimdHasAvx512Vbmi()) done = GreyRowAvx512(aSrc24, aGrey, aCount);
  if (SimdAtLeast(TSimdLevel::Avx2))
    done += GreyRowAvx2(aSrc24 + 3 * done, aGrey + done, aCount - done);
  if (SimdAtLeast(TSimdLevel::Sse))
    done += GreyRowSsse3(aSrc24 + 3 * done, aGrey + done, aCount - done);
#endif
  GreyRowPortable(aSrc24 + 3 * done, aGrey + done, aCount - done);
}

namespace {

// ---- one row of greys to bits ----------------------------------------------------------

// Byte with its bits in reverse order: movemask gives pixel 0 in bit 0,
// pf1g wants it in bit 7.
struct TReverse {
  uint8_t v[256];
  constexpr TReverse() : v() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
      v[i] = uint8_t(r);
    }
  }
};
constexpr TReverse kReverse;

// Packs one row of greys into bits: 1 where grey >= aLevel. Unused low bits
// of the last byte stay 0.
void PackAtLeast(const uint8_t* aGrey, int aWidth, int aLevel, uint8_t* aOut) {
  int x = 0;
  if (aLevel <= 0 || aLevel > 255) {
    // Every grey is >= a level of 0 or less and none reaches 256 or more.
    const uint8_t all = aLevel <= 0 ? 0xFF : 0;
    std::fill(aOut, aOut + aWidth / 8, all);
    x = aWidth & ~7;
  }
#ifdef __SSE2__
  else if (SimdAtLeast(TSimdLevel::Sse)) {
    const __m128i level = _mm_set1_epi8(char(uint8_t(aLevel)));
    for (; x + 16 <= aWidth; x += 16) {
      const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aGrey + x));
      const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(g, level), g));
      aOut[x >> 3] = kReverse.v[m & 255];
      aOut[(x >> 3) + 1] = kReverse.v[(m >> 8) & 255];
    }
  }
#endif
  for (; x < aWidth; x += 8) {
    unsigned b = 0;
    for (int k = 0; k < 8; ++k) b = b << 1 | unsigned(x + k < aWidth && aGrey[x + k] >= aLevel);
    aOut[x >> 3] = uint8_t(b);
  }
}

#ifdef QB_SIMD_X86
// Grey and threshold in one: white (grey >= aLevel, that is 21 R + 71 G +
// 8 B >= 100 aLevel) bits of a 24-bit row, 64 pixels to 8 bytes at a time;
// aLevel 1..255. Returns the pixels done.
QB_VBMI_TARGET int ThresholdRowAvx512(const uint8_t* p, int aWidth, int aLevel, uint8_t* aOut) {
  static const TChannelSplit split;
  const __m512i level = _mm512_set1_epi16(int16_t(aLevel * 100));
  int x = 0;
  for (; x + 64 <= aWidth; x += 64, p += 192) {
    __m512i lo, hi;
    split.Weighted(p, lo, hi);
    uint64_t m = uint64_t(_mm512_cmpge_epu16_mask(lo, level)) |
                 uint64_t(_mm512_cmpge_epu16_mask(hi, level)) << 32;
    // Bit i is pixel i; each byte wants its first pixel in the top bit.
    m = ((m >> 1) & 0x5555555555555555ull) | ((m & 0x5555555555555555ull) << 1);
    m = ((m >> 2) & 0x3333333333333333ull) | ((m & 0x3333333333333333ull) << 2);
    m = ((m >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((m & 0x0F0F0F0F0F0F0F0Full) << 4);
    std::memcpy(aOut + x / 8, &m, 8);  // little-endian: byte k is pixels 8k .. 8k + 7
  }
  return x;
}
#endif

#ifdef QB_SIMD_X86
// The same with AVX2, 32 pixels to 4 bytes at a time. The sums stay below
// 2^15, so a signed 16-bit compare with 100 aLevel - 1 decides.
QB_TARGET_AVX2 int ThresholdRowAvx2(const uint8_t* p, int aWidth, int aLevel, uint8_t* aOut) {
  const __m256i below = _mm256_set1_epi16(int16_t(aLevel * 100 - 1));
  int x = 0;
  for (; x + 32 <= aWidth; x += 32, p += 96) {
    __m256i lo, hi;
    WeightedAvx2(p, lo, hi);
    // 0 or -1 per pixel, packed to bytes in pixel order (see WeightedAvx2).
    const __m256i white =
        _mm256_packs_epi16(_mm256_cmpgt_epi16(lo, below), _mm256_cmpgt_epi16(hi, below));
    uint32_t m = uint32_t(_mm256_movemask_epi8(white));
    // Bit i is pixel i; each byte wants its first pixel in the top bit.
    m = ((m >> 1) & 0x55555555u) | ((m & 0x55555555u) << 1);
    m = ((m >> 2) & 0x33333333u) | ((m & 0x33333333u) << 2);
    m = ((m >> 4) & 0x0F0F0F0Fu) | ((m & 0x0F0F0F0Fu) << 4);
    std::memcpy(aOut + x / 8, &m, 4);  // little-endian: byte k is pixels 8k .. 8k + 7
  }
  return x;
}
#endif

// Bits of one 24-bit row: white where grey >= aLevel; aGrey is scratch of
// aWidth bytes.
void ThresholdRow(const uint8_t* aRow, int aWidth, int aLevel, uint8_t* aGrey, uint8_t* aOut) {
  int done = 0;
#ifdef QB_SIMD_X86
  if (aLevel >= 1 && aLevel <= 255) {
    if (SimdHasAvx512Vbmi())
      done = ThresholdRowAvx512(aRow, aWidth, aLevel, aOut);
    else if (SimdAtLeast(TSimdLevel::Avx2))
      done = ThresholdRowAvx2(aRow, aWidth, aLevel, aOut);
  }
#endif
  if (done == aWidth) return;
  GreyOfRow(aRow + 3 * size_t(done), aGrey, size_t(aWidth - done));
  PackAtLeast(aGrey, aWidth - done, aLevel, aOut + done / 8);
}

// ---- one row of greys to dithered bits ---------------------------------------------------

// White where (grey >> 2) > aMatrix[x mod 8], aMatrix one row of the 8 x 8
// matrix (values 0..63). Unused low bits of the last byte stay 0.
void PackDitherPortable(const uint8_t* aGrey, int aFrom, int aWidth, const uint8_t* aMatrix,
                        uint8_t* aOut) {
  for (int x = aFrom; x < aWidth; x += 8) {
    unsigned b = 0;
    for (int k = 0; k < 8; ++k)
      b = b << 1 | unsigned(x + k < aWidth && (aGrey[x + k] >> 2) > aMatrix[k]);
    aOut[x >> 3] = uint8_t(b);
  }
}

#ifdef QB_SIMD_X86
// Sixteen greys at a time: grey >> 2 and the matrix row fit in 0..63, so a
// signed byte compare decides. Returns the pixels done.
__attribute__((target("sse2"))) int PackDitherSse2(const uint8_t* aGrey, int aWidth,
                                                   const uint8_t* aMatrix, uint8_t* aOut) {
  uint8_t row[16];
  for (int k = 0; k < 16; ++k) row[k] = aMatrix[k & 7];
  const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i low6 = _mm_set1_epi8(0x3F);
  int x = 0;
  for (; x + 16 <= aWidth; x += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aGrey + x));
    const __m128i q = _mm_and_si128(_mm_srli_epi16(g, 2), low6);
    const int bits = _mm_movemask_epi8(_mm_cmpgt_epi8(q, m));
    aOut[x >> 3] = kReverse.v[bits & 255];
    aOut[(x >> 3) + 1] = kReverse.v[(bits >> 8) & 255];
  }
  return x;
}

// The same with AVX2, 32 greys at a time.
QB_TARGET_AVX2 int PackDitherAvx2(const uint8_t* aGrey, int aWidth, const uint8_t* aMatrix,
                                  uint8_t* aOut) {
  uint8_t row[32];
  for (int k = 0; k < 32; ++k) row[k] = aMatrix[k & 7];
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i low6 = _mm256_set1_epi8(0x3F);
  int x = 0;
  for (; x + 32 <= aWidth; x += 32) {
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aGrey + x));
    const __m256i q = _mm256_and_si256(_mm256_srli_epi16(g, 2), low6);
    const uint32_t bits = uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(q, m)));
    for (int k = 0; k < 4; ++k) aOut[(x >> 3) + k] = kReverse.v[(bits >> (8 * k)) & 255];
  }
  return x;
}
#endif

void PackDither(const uint8_t* aGrey, int aWidth, const uint8_t* aMatrix, uint8_t* aOut) {
  int done = 0;
#ifdef QB_SIMD_X86
  if (SimdAtLeast(TSimdLevel::Avx2)) done = PackDitherAvx2(aGrey, aWidth, aMatrix, aOut);
  if (SimdAtLeast(TSimdLevel::Sse))
    done += PackDitherSse2(aGrey + done, aWidth - done, aMatrix, aOut + done / 8);
#endif
  PackDitherPortable(aGrey, done, aWidth, aMatrix, aOut);
}

// ---- channel sums of a row --------------------------------------------------------------

void SumRowPortable(const uint8_t* p, int aCount, uint64_t aSum[3]) {
  for (int x = 0; x < aCount; ++x, p += 3) {
    aSum[0] += p[0];
    aSum[1] += p[1];
    aSum[2] += p[2];
  }
}

#ifdef __SSE2__
// In 48 bytes (16 pixels) byte j of the k-th 16-byte block holds channel
// (16 k + j) mod 3: mask each channel out and add with psadbw. Adds the
// sums of the pixels done to aSum and returns their count.
int SumRowSse2(const uint8_t* p, int aCount, uint64_t aSum[3]) {
  __m128i mask[3][3];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) {
      alignas(16) uint8_t m[16];
      for (int j = 0; j < 16; ++j) m[j] = (16 * k + j) % 3 == c ? 0xFF : 0;
      mask[k][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(m));
    }
  __m128i acc[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= aCount; x += 16, p += 48) {
    for (int k = 0; k < 3; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      for (int c = 0; c < 3; ++c)
        acc[c] = _mm_add_epi64(acc[c], _mm_sad_epu8(_mm_and_si128(v, mask[k][c]), zero));
    }
  }
  for (int c = 0; c < 3; ++c) {
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[c]);
    aSum[c] += lanes[0] + lanes[1];
  }
  return x;
}
#endif

#ifdef QB_SIMD_X86
// The same with AVX2, 32 pixels at a time.
QB_TARGET_AVX2 int SumRowAvx2(const uint8_t* p, int aCount, uint64_t aSum[3]) {
  __m256i mask[3][3];
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) {
      alignas(32) uint8_t m[32];
      for (int j = 0; j < 32; ++j) m[j] = (32 * k + j) % 3 == c ? 0xFF : 0;
      mask[k][c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
    }
  __m256i acc[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const __m256i zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 32 <= aCount; x += 32, p += 96)
    for (int k = 0; k < 3; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      for (int c = 0; c < 3; ++c)
        acc[c] = _mm256_add_epi64(acc[c], _mm256_sad_epu8(_mm256_and_si256(v, mask[k][c]), zero));
    }
  for (int c = 0; c < 3; ++c) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[c]);
    aSum[c] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  return x;
}
#endif

#ifdef QB_SIMD_X86
// The same with AVX-512, 64 pixels at a time.
__attribute__((target("avx512f,avx512bw"))) int SumRowAvx512(const uint8_t* p, int aCount,
                                                             uint64_t aSum[3]) {
  static const struct TMasks {
    __mmask64 m[3][3];  // [block][channel]: bytes of the block holding that channel
    TMasks() : m() {
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 64; ++j) m[k][(64 * k + j) % 3] |= uint64_t(1) << j;
    }
  } masks;
  __m512i acc[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  const __m512i zero = _mm512_setzero_si512();
  int x = 0;
  for (; x + 64 <= aCount; x += 64, p += 192)
    for (int k = 0; k < 3; ++k) {
      const __m512i v = _mm512_loadu_si512(p + 64 * k);
      for (int c = 0; c < 3; ++c)
        acc[c] = _mm512_add_epi64(acc[c],
                                  _mm512_sad_epu8(_mm512_maskz_mov_epi8(masks.m[k][c], v), zero));
    }
  for (int c = 0; c < 3; ++c) {
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, acc[c]);
    for (uint64_t v : lanes) aSum[c] += v;
  }
  return x;
}
#endif

// Sums of blue, green and red over aCount 24-bit pixels.
void SumChannels(const uint8_t* p, int aCount, uint64_t aSum[3]) {
  aSum[0] = aSum[1] = aSum[2] = 0;
  int done = 0;
#ifdef QB_SIMD_X86
  if (SimdAtLeast(TSimdLevel::Avx512))
    done = SumRowAvx512(p, aCount, aSum);
  else if (SimdAtLeast(TSimdLevel::Avx2))
    done = SumRowAvx2(p, aCount, aSum);
#endif
#ifdef __SSE2__
  if (SimdAtLeast(TSimdLevel::Sse)) done += SumRowSse2(p + 3 * done, aCount - done, aSum);
#endif
  SumRowPortable(p + 3 * done, aCount - done, aSum);
}

// Rows of any format seen as 24-bit: pf24RGB rows directly, others converted.
class TRows24 {
 public:
  explicit TRows24(const TRaster& aSrc) : fSrc(aSrc) {
    if (aSrc.PixelFormat() != pf24RGB) fBuf.resize(3 * size_t(aSrc.Width()));
  }
  const uint8_t* Row(int aY) {
    if (fBuf.empty()) return fSrc.ScanLine(aY);
    fSrc.GetRow24(aY, 0, fSrc.Width(), fBuf.data());
    return fBuf.data();
  }

 private:
  const TRaster& fSrc;
  std::vector<uint8_t> fBuf;
};

// aDst gets the pf1g result, keeping its own attributes and taking aSrc's
// alpha channel; aSrc may be aDst.
bool Deliver(const TRaster& aSrc, TRaster& aBits, TRaster& aDst) {
  if (const TRaster* a = aSrc.AlphaChannelOrNull()) {
    aBits.SetAlphaChannel(*a);
    if (!aBits.HasAlphaChannel()) return false;
  }
  aBits.SetLocation(aDst.Location());
  aBits.DefaultDitherMethod = aDst.DefaultDitherMethod;
  aBits.BlackValue = aDst.BlackValue;
  aBits.WhiteValue = aDst.WhiteValue;
  aBits.Contrast = aDst.Contrast;
  aBits.UndoInfo = aDst.UndoInfo;
  aDst.Swap(aBits);
  return true;
}

bool PrepareBits(const TRaster& aSrc, TRaster& aBits) {
  aBits.SetOrigin(aSrc.Origin());
  return aBits.Allocate(aSrc.Width(), aSrc.Height(), pf1g);
}

constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

}  // namespace

TRGB AverageColor(const TRaster& aSrc24) {
  if (aSrc24.IsEmpty()) return TRGB{};
  const int w = aSrc24.Width(), h = aSrc24.Height();
  // Integer partial sums per range, added in any order: the same total.
  std::atomic<uint64_t> sb{0}, sg{0}, sr{0};
  ParallelFor(0, h, RowGrain(3 * size_t(w)), [&](int y0, int y1) {
    TRows24 rows(aSrc24);
    uint64_t b = 0, g = 0, r = 0;
    for (int y = y0; y < y1; ++y) {
      uint64_t row[3];
      SumChannels(rows.Row(y), w, row);
      b += row[0] / uint64_t(w);
      g += row[1] / uint64_t(w);
      r += row[2] / uint64_t(w);
    }
    sb.fetch_add(b, std::memory_order_relaxed);
    sg.fetch_add(g, std::memory_order_relaxed);
    sr.fetch_add(r, std::memory_order_relaxed);
  });
  return TRGB{uint8_t(sb.load() / uint64_t(h)), uint8_t(sg.load() / uint64_t(h)),
              uint8_t(sr.load() / uint64_t(h))};
}

int AutoThresholdLevel(const TRaster& aSrc24) {
  if (aSrc24.IsEmpty()) return 0;
  const TRGB c = AverageColor(aSrc24);
  return GreyOf(c.r, c.g, c.b);
}

bool ThresholdTo1Bit(const TRaster& aSrc24, TRaster& aDst, int aLevel, void (*aOnRow)(void*, int),
                     void* aCtx) {
  TRaster bits;
  if (!PrepareBits(aSrc24, bits)) return false;
  const int w = aSrc24.Width(), h = aSrc24.Height();
  // Rows told so far: a range that is the whole picture (not split) tells
  // each row as it goes; split ranges are told on the calling thread as
  // they finish.
  int told = -1;
  const auto tell = [&](int aRowsDone) {
    if (aOnRow == nullptr || aRowsDone - 1 <= told) return;
    told = aRowsDone - 1;
    aOnRow(aCtx, told);
  };
  ParallelFor(
      0, h, RowGrain(3 * size_t(w)),
      [&](int y0, int y1) {
        TRows24 rows(aSrc24);
        std::vector<uint8_t> grey(static_cast<size_t>(w));
        const bool whole = y0 == 0 && y1 == h;
        for (int y = y0; y < y1; ++y) {
          ThresholdRow(rows.Row(y), w, aLevel, grey.data(), bits.ScanLine(y));
          if (whole) tell(y + 1);
        }
      },
      tell);
  return Deliver(aSrc24, bits, aDst);
}

bool OrderedDitherTo1Bit(const TRaster& aSrc24, TRaster& aDst) {
  TRaster bits;
  if (!PrepareBits(aSrc24, bits)) return false;
  const int w = aSrc24.Width();
  ParallelFor(0, aSrc24.Height(), RowGrain(3 * size_t(w)), [&](int y0, int y1) {
    TRows24 rows(aSrc24);
    std::vector<uint8_t> grey(static_cast<size_t>(w));
    for (int y = y0; y < y1; ++y) {
      GreyOfRow(rows.Row(y), grey.data(), size_t(w));
      PackDither(grey.data(), w, kBayer[y & 7], bits.ScanLine(y));
    }
  });
  return Deliver(aSrc24, bits, aDst);
}
