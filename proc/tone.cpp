// Tone and colour: brightness/contrast/saturation, mean-centred contrast and
// the automatic enhancement, all through lookup tables on 24-bit pixels.
#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/bilevel.h"
#include "core/cpu.h"
#include "proc/imageproc.h"
#include "proc/pixels_avx2.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#define QB_TONE_AVX512 1
#define QB_TONE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#endif

namespace {

// Each table operation has its portable loop over the pixels (in the
// operation below), an AVX-512 VBMI variant for runs of 64 pixels and an
// AVX2 variant for runs of 8.
#ifdef QB_TONE_AVX512
// A 256-entry byte table in four registers, looked up 64 bytes at a time:
// two 128-entry two-source permutes, chosen by the top bit of each index.
struct TByteTable {
  __m512i t[4];
  QB_TONE_TARGET explicit TByteTable(const uint8_t* aTable) {
    for (int i = 0; i < 4; ++i) t[i] = _mm512_loadu_si512(aTable + 64 * i);
  }
  QB_TONE_TARGET __m512i operator()(__m512i x) const {
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), _mm512_permutex2var_epi8(t[0], x, t[1]),
                                  _mm512_permutex2var_epi8(t[2], x, t[3]));
  }
};

// Splits 64 blue-green-red pixels (192 bytes) into their three channels and
// joins them back.
struct TChannels {
  __m512i split[3], splitHigh[3], join[3];
  __mmask64 high[3], red[3];
  QB_TONE_TARGET TChannels() {
    for (int c = 0; c < 3; ++c) {
      alignas(64) uint8_t lo[64], hi[64];
      uint64_t m = 0;
      for (int i = 0; i < 64; ++i) {
        const int at = 3 * i + c;
        lo[i] = uint8_t(at & 127);
        hi[i] = uint8_t(at & 63);
        if (at >= 128) m |= uint64_t(1) << i;
      }
      split[c] = _mm512_load_si512(lo);
      splitHigh[c] = _mm512_load_si512(hi);
      high[c] = m;
    }
    for (int v = 0; v < 3; ++v) {
      alignas(64) uint8_t idx[64];
      uint64_t m = 0;
      for (int j = 0; j < 64; ++j) {
        const int q = 64 * v + j, px = q / 3, ch = q % 3;
        idx[j] = uint8_t(ch == 1 ? 64 + px : px);
        if (ch == 2) m |= uint64_t(1) << j;
      }
      join[v] = _mm512_load_si512(idx);
      red[v] = m;
    }
  }
  QB_TONE_TARGET void Split(const uint8_t* p, __m512i ch[3]) const {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64),
                  c = _mm512_loadu_si512(p + 128);
    for (int k = 0; k < 3; ++k)
      ch[k] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, split[k], b), high[k],
                                           splitHigh[k], c);
  }
  QB_TONE_TARGET void Join(const __m512i ch[3], uint8_t* p) const {
    for (int v = 0; v < 3; ++v) {
      const __m512i bg = _mm512_permutex2var_epi8(ch[0], join[v], ch[1]);
      _mm512_storeu_si512(p + 64 * v, _mm512_mask_permutexvar_epi8(bg, red[v], join[v], ch[2]));
    }
  }
};

// Contrast tables on 64 pixels in place; returns the pixels done.
QB_TONE_TARGET int ContrastRowAvx512(uint8_t* p, int aWidth, const uint8_t aTables[3][256]) {
  static const TChannels chans;
  const TByteTable tb(aTables[0]), tg(aTables[1]), tr(aTables[2]);
  int x = 0;
  for (; x + 64 <= aWidth; x += 64, p += 192) {
    __m512i ch[3];
    chans.Split(p, ch);
    ch[0] = tb(ch[0]);
    ch[1] = tg(ch[1]);
    ch[2] = tr(ch[2]);
    chans.Join(ch, p);
  }
  return x;
}

// Brightness/contrast/saturation on 64 pixels in place: m = (B + G + R) div
// 3 (as (s * 21846) >> 16, exact for every sum up to 765), base = m - S[m],
// each channel L[clamp(base + S[X], 0, 255)]. S and base are 16-bit, looked
// up as low and high bytes; the words stay in the in-lane order of the byte
// unpacks, which the saturating pack (the clamp) undoes. Returns the pixels
// done.
struct TBcsTables {
  uint8_t baseLo[256], baseHi[256], satLo[256], satHi[256], lum[256];
};

QB_TONE_TARGET int BcsRowAvx512(uint8_t* p, int aWidth, const TBcsTables& aT) {
  static const TChannels chans;
  const TByteTable baseLo(aT.baseLo), baseHi(aT.baseHi), satLo(aT.satLo), satHi(aT.satHi),
      lum(aT.lum);
  const __m512i zero = _mm512_setzero_si512(), third = _mm512_set1_epi16(21846);
  int x = 0;
  for (; x + 64 <= aWidth; x += 64, p += 192) {
    __m512i ch[3];
    chans.Split(p, ch);
    const __m512i sumLo = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_unpacklo_epi8(ch[0], zero), _mm512_unpacklo_epi8(ch[1], zero)),
        _mm512_unpacklo_epi8(ch[2], zero));
    const __m512i sumHi = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_unpackhi_epi8(ch[0], zero), _mm512_unpackhi_epi8(ch[1], zero)),
        _mm512_unpackhi_epi8(ch[2], zero));
    const __m512i m =
        _mm512_packus_epi16(_mm512_mulhi_epu16(sumLo, third), _mm512_mulhi_epu16(sumHi, third));
    const __m512i bl = baseLo(m), bh = baseHi(m);
    const __m512i baseL = _mm512_unpacklo_epi8(bl, bh), baseH = _mm512_unpackhi_epi8(bl, bh);
    for (int c = 0; c < 3; ++c) {
      const __m512i sl = satLo(ch[c]), sh = satHi(ch[c]);
      const __m512i vL = _mm512_add_epi16(baseL, _mm512_unpacklo_epi8(sl, sh));
      const __m512i vH = _mm512_add_epi16(baseH, _mm512_unpackhi_epi8(sl, sh));
      ch[c] = lum(_mm512_packus_epi16(vL, vH));
    }
    chans.Join(ch, p);
  }
  return x;
}
#endif

#ifdef QB_SIMD_X86
// Contrast tables (as 32-bit entries, channel c at aTables + 256 c) on
// runs of 8 pixels in place, one gather per channel; returns the pixels done.
QB_TARGET_AVX2 int ContrastRowAvx2(uint8_t* p, int aWidth, const int32_t* aTables) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  int x = 0;
  for (; x + 8 <= aWidth; x += 8, p += 24) {
    const __m256i px = Load8Pixels24(p);
    const __m256i b = _mm256_i32gather_epi32(aTables, _mm256_and_si256(px, low), 4);
    const __m256i g =
        _mm256_i32gather_epi32(aTables + 256, _mm256_and_si256(_mm256_srli_epi32(px, 8), low), 4);
    const __m256i r = _mm256_i32gather_epi32(aTables + 512, _mm256_srli_epi32(px, 16), 4);
    Store8Pixels24(
        p, _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(r, 16)));
  }
  return x;
}

// Contrast tables that are straight lines, LineValue(aA[c], aB[c], X) for
// channel c, on runs of 8 pixels in place; returns the pixels done.
// (LinearTable checks every entry before this is used.)
QB_TARGET_AVX2 inline __m256i LinearChannel(__m256i v, int32_t aA, int32_t aB) {
  const __m256i t =
      _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(aA)), _mm256_set1_epi32(aB));
  const __m256i tie =
      _mm256_cmpeq_epi32(_mm256_and_si256(t, _mm256_set1_epi32(0xFFFF)), _mm256_setzero_si256());
  const __m256i q =
      _mm256_andnot_si256(_mm256_and_si256(tie, _mm256_set1_epi32(1)), _mm256_srai_epi32(t, 16));
  return _mm256_min_epi32(_mm256_max_epi32(q, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

QB_TARGET_AVX2 int ContrastLinearRowAvx2(uint8_t* p, int aWidth, const int32_t aA[3],
                                         const int32_t aB[3]) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  int x = 0;
  for (; x + 8 <= aWidth; x += 8, p += 24) {
    const __m256i px = Load8Pixels24(p);
    const __m256i b = LinearChannel(_mm256_and_si256(px, low), aA[0], aB[0]);
    const __m256i g = LinearChannel(_mm256_and_si256(_mm256_srli_epi32(px, 8), low), aA[1], aB[1]);
    const __m256i r = LinearChannel(_mm256_srli_epi32(px, 16), aA[2], aB[2]);
    Store8Pixels24(
        p, _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(r, 16)));
  }
  return x;
}

// A line in 16.16 fixed point at i: t = aA i + aB (aB holding the half for
// the rounding), its whole part, made even when t falls exactly on a half
// (round half to even), clamped to a byte.
inline int LineValue(int64_t aA, int64_t aB, int i) {
  const int64_t t = aA * i + aB;
  int64_t q = t >> 16;  // arithmetic: the floor
  if ((t & 0xFFFF) == 0) q &= ~int64_t(1);
  return int(q < 0 ? 0 : q > 255 ? 255 : q);
}

// The contrast table (i - aMean) * aK + aMean, rounded and clamped, as such a
// line: aA = aK and aB = aMean (1 - aK) + 1/2, rounded to 16 fraction bits.
// True only when the line gives every one of the 256 entries of aTable (a
// slope or a mean the precision cannot hold falls back to the table) and
// no product or sum leaves 32 bits.
bool LinearTable(const uint8_t aTable[256], double aK, double aMean, int32_t& aA, int32_t& aB) {
  if (!(std::fabs(aK) < 4096) || !(std::fabs(aMean) < 256)) return false;
  const int64_t a = std::llround(aK * 65536);
  const int64_t b = std::llround((aMean - aMean * aK) * 65536) + 32768;
  if (std::llabs(a) * 255 + std::llabs(b) >= (int64_t(1) << 31)) return false;
  for (int i = 0; i < 256; ++i)
    if (LineValue(a, b, i) != aTable[i]) return false;
  aA = int32_t(a);
  aB = int32_t(b);
  return true;
}

// Brightness/contrast/saturation on runs of 8 pixels in place, in 32-bit
// lanes: m = (B + G + R) div 3 (as (s * 21846) >> 16, exact for every sum up
// to 765), S[k] = (aS * (k + 1)) >> 8 (arithmetic: the floor), each channel
// aLum[clamp(m - S[m] + S[X], 0, 255)]. Exact while |aS| <= 2^22, so that no
// product or sum leaves 32 bits. Returns the pixels done.
QB_TARGET_AVX2 inline __m256i BcsSat(__m256i s, __m256i k) {
  return _mm256_srai_epi32(_mm256_mullo_epi32(s, _mm256_add_epi32(k, _mm256_set1_epi32(1))), 8);
}
QB_TARGET_AVX2 inline __m256i BcsChannel(const int32_t* aLum, __m256i s, __m256i base, __m256i v) {
  const __m256i i = _mm256_min_epi32(
      _mm256_max_epi32(_mm256_add_epi32(base, BcsSat(s, v)), _mm256_setzero_si256()),
      _mm256_set1_epi32(255));
  return _mm256_i32gather_epi32(aLum, i, 4);
}

// The same when aS is 0 (saturation -100 %): S is 0 throughout, so every
// channel becomes aLum[m], one lookup a pixel.
QB_TARGET_AVX2 int BcsGreyRowAvx2(uint8_t* p, int aWidth, const int32_t* aLum) {
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1),
                third = _mm256_set1_epi32(21846), spread = _mm256_set1_epi32(0x010101);
  int x = 0;
  for (; x + 8 <= aWidth; x += 8, p += 24) {
    // B + G and R + 0 as words, then their sum as the lane.
    const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(Load8Pixels24(p), ones8), ones16);
    const __m256i m = _mm256_srli_epi32(_mm256_mullo_epi32(sum, third), 16);
    Store8Pixels24(p, _mm256_mullo_epi32(_mm256_i32gather_epi32(aLum, m, 4), spread));
  }
  return x;
}

QB_TARGET_AVX2 int BcsRowAvx2(uint8_t* p, int aWidth, int aS, const int32_t* aLum) {
  if (aS == 0) return BcsGreyRowAvx2(p, aWidth, aLum);
  const __m256i low = _mm256_set1_epi32(0xFF), third = _mm256_set1_epi32(21846),
                s = _mm256_set1_epi32(aS);
  int x = 0;
  for (; x + 8 <= aWidth; x += 8, p += 24) {
    const __m256i px = Load8Pixels24(p);
    const __m256i b = _mm256_and_si256(px, low),
                  g = _mm256_and_si256(_mm256_srli_epi32(px, 8), low),
                  r = _mm256_srli_epi32(px, 16);
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(b, g), r);
    const __m256i m = _mm256_srli_epi32(_mm256_mullo_epi32(sum, third), 16);
    const __m256i base = _mm256_sub_epi32(m, BcsSat(s, m));
    const __m256i out =
        _mm256_or_si256(_mm256_or_si256(BcsChannel(aLum, s, base, b),
                                        _mm256_slli_epi32(BcsChannel(aLum, s, base, g), 8)),
                        _mm256_slli_epi32(BcsChannel(aLum, s, base, r), 16));
    Store8Pixels24(p, out);
  }
  return x;
}

// The enhancement's curve and saturation boost on runs of 8 pixels in place,
// in 32-bit lanes, as the portable loop in AutoEnhance: the grey
// (21 R + 71 G + 8 B) div 100 as (v * 5243) >> 19 (exact up to 25500), the
// boost (at most 11 * 256) times a difference of at most 255 well inside 32
// bits, the shift arithmetic. Returns the pixels done.
QB_TARGET_AVX2 inline __m256i EnhanceChannel(__m256i grey, __m256i v, __m256i f) {
  const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(v, grey), f), 8);
  return _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(grey, d), _mm256_setzero_si256()),
                          _mm256_set1_epi32(255));
}

QB_TARGET_AVX2 int EnhanceRowAvx2(uint8_t* p, int aWidth, const int32_t* aCurve,
                                  const int* aBoost) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i wr = _mm256_set1_epi32(21), wg = _mm256_set1_epi32(71), wb = _mm256_set1_epi32(8),
                hundredth = _mm256_set1_epi32(5243);
  int x = 0;
  for (; x + 8 <= aWidth; x += 8, p += 24) {
    const __m256i px = Load8Pixels24(p);
    const __m256i b = _mm256_i32gather_epi32(aCurve, _mm256_and_si256(px, low), 4);
    const __m256i g =
        _mm256_i32gather_epi32(aCurve, _mm256_and_si256(_mm256_srli_epi32(px, 8), low), 4);
    const __m256i r = _mm256_i32gather_epi32(aCurve, _mm256_srli_epi32(px, 16), 4);
    const __m256i mx = _mm256_max_epi32(b, _mm256_max_epi32(g, r)),
                  mn = _mm256_min_epi32(b, _mm256_min_epi32(g, r));
    const __m256i sum =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, wr), _mm256_mullo_epi32(g, wg)),
                         _mm256_mullo_epi32(b, wb));
    const __m256i grey = _mm256_srli_epi32(_mm256_mullo_epi32(sum, hundredth), 19);
    const __m256i f = _mm256_i32gather_epi32(aBoost, _mm256_sub_epi32(mx, mn), 4);
    const __m256i out =
        _mm256_or_si256(_mm256_or_si256(EnhanceChannel(grey, b, f),
                                        _mm256_slli_epi32(EnhanceChannel(grey, g, f), 8)),
                        _mm256_slli_epi32(EnhanceChannel(grey, r, f), 16));
    Store8Pixels24(p, out);
  }
  return x;
}
#endif

// Rounds half to even and clamps to a byte; NaN gives 0.
uint8_t RoundClamp(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return uint8_t(std::nearbyint(v));
}

inline uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The portable rows, from pixel x to aWidth, in place. Plain functions, so
// that the tables and the width are locals the stores cannot reach.

// Brightness/contrast/saturation by the table of 256 x 256 entries (row m,
// the pixel's mean; column, the channel).
void BcsRow(uint8_t* p, int x, int aWidth, const uint8_t* aTable) {
  for (p += 3 * size_t(x); x < aWidth; ++x, p += 3) {
    const uint8_t* t = aTable + size_t((p[0] + p[1] + p[2]) / 3) * 256;
    p[0] = t[p[0]];
    p[1] = t[p[1]];
    p[2] = t[p[2]];
  }
}

void ContrastRow(uint8_t* p, int x, int aWidth, const uint8_t aTables[3][256]) {
  for (p += 3 * size_t(x); x < aWidth; ++x, p += 3) {
    p[0] = aTables[0][p[0]];
    p[1] = aTables[1][p[1]];
    p[2] = aTables[2][p[2]];
  }
}

void EnhanceRow(uint8_t* p, int x, int aWidth, const uint8_t* aCurve, const int* aBoost) {
  for (p += 3 * size_t(x); x < aWidth; ++x, p += 3) {
    const int b = aCurve[p[0]], g = aCurve[p[1]], rr = aCurve[p[2]];
    const int mx = std::max(b, std::max(g, rr)), mn = std::min(b, std::min(g, rr));
    const int grey = (rr * 21 + g * 71 + b * 8) / 100;
    const int f = aBoost[mx - mn];
    // (d * f) >> 8 on a negative d is an arithmetic shift (floor).
    p[0] = Clamp255(grey + (((b - grey) * f) >> 8));
    p[1] = Clamp255(grey + (((g - grey) * f) >> 8));
    p[2] = Clamp255(grey + (((rr - grey) * f) >> 8));
  }
}

}  // namespace

void TImageProc::AdjustBrightnessContrastSaturation(int aBrightness, int aContrast,
                                                    int aSaturation) {
  if (!BeginImageProcessing(AllowFormat(pf24RGB), "AdjustBrightnessContrastSaturation")) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int b = int(std::trunc((aBrightness / 100.0 + 1) * 256));
    const int s = int(std::trunc((aSaturation / 100.0 + 1) * 256));
    const int c = aContrast == 100 ? 99 : aContrast;
    const double factor = c < 1 ? std::cos(c * 0.015708) : 1 / std::cos(c * M_PI / 200);
    uint8_t curve[256], lum[256];
    int sat[256];
    for (int i = 0; i < 256; ++i) curve[i] = RoundClamp((i - 170) * factor + 170);
    for (int j = 0; j < 256; ++j) {
      int64_t f = (int64_t(j) * b - b + 256) / 256;  // C++ division rounds toward zero
      if (f < 0) f = 0;
      lum[j] = curve[std::min<int64_t>(f, 255)];
    }
    // (s * (k + 1)) shr 8; s is never negative for percentages >= -100,
    // and for lower ones the shift floors.
    for (int k = 0; k < 256; ++k) sat[k] = int((int64_t(s) * (k + 1)) >> 8);
    // Every channel's result depends only on the pixel's mean m and the
    // channel itself: one table of 256 x 256 entries holds them all.
    std::vector<uint8_t> table(size_t(256) * 256);
    for (int m = 0; m < 256; ++m) {
      const int base = m - sat[m];
      for (int v = 0; v < 256; ++v)
        table[size_t(m) * 256 + size_t(v)] = lum[Clamp255(base + sat[v])];
    }
    const int w = r->Width(), h = r->Height();
#ifdef QB_TONE_AVX512
    // The vector row wants base and S as 16-bit words: they lie within
    // -32768..32767 for every percentage from -100 up to about 12700.
    TBcsTables tables;
    int64_t minBase = INT64_MAX, maxBase = INT64_MIN, minSat = INT64_MAX, maxSat = INT64_MIN;
    for (int k = 0; k < 256; ++k) {
      const int base = k - sat[k];
      minBase = std::min<int64_t>(minBase, base), maxBase = std::max<int64_t>(maxBase, base);
      minSat = std::min<int64_t>(minSat, sat[k]), maxSat = std::max<int64_t>(maxSat, sat[k]);
      tables.baseLo[k] = uint8_t(base & 0xFF), tables.baseHi[k] = uint8_t((base >> 8) & 0xFF);
      tables.satLo[k] = uint8_t(sat[k] & 0xFF), tables.satHi[k] = uint8_t((sat[k] >> 8) & 0xFF);
      tables.lum[k] = lum[k];
    }
    const bool simd = SimdHasAvx512Vbmi() && minBase >= -32768 && maxBase <= 32767 &&
                      minSat >= -32768 && maxSat <= 32767 && maxBase + maxSat <= 32767 &&
                      minBase + minSat >= -32768;
#endif
#ifdef QB_SIMD_X86
    int32_t lum32[256];
    for (int k = 0; k < 256; ++k) lum32[k] = lum[k];
    const bool avx2 = SimdAtLeast(TSimdLevel::Avx2) && s >= -(1 << 22) && s <= (1 << 22);
#endif
    r->ScanLine(0);  // a block of its own before the rows are split
    ForRows(
        h, RowGrain(r->RowBytes()),
        [&](int y0, int y1, auto rowDone) {
          for (int y = y0; y < y1; ++y) {
            uint8_t* p = r->ScanLine(y);
            int x = 0;
#ifdef QB_TONE_AVX512
            if (simd) x = BcsRowAvx512(p, w, tables);
#endif
#ifdef QB_SIMD_X86
            if (x == 0 && avx2) x = BcsRowAvx2(p, w, s, lum32);
#endif
            BcsRow(p, x, w, table.data());
            rowDone(y);
          }
        },
        [h](int n) { return int(double(n - 1) / h * 100); });
  }
  EndImageProcessing();
}

void TImageProc::Contrast(double aAmount) {
  if (!BeginImageProcessing(AllowFormat(pf24RGB), FormatCaption("Contrast %f", aAmount))) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty() && std::isfinite(aAmount)) {
    const TRGB avg = AverageColor(*r);
    const double k = aAmount >= 0 ? aAmount / 10 + 1 : 1 - std::sqrt(-aAmount) / 10;
    uint8_t t[3][256];
    const int mean[3] = {avg.b, avg.g, avg.r};
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) t[c][i] = RoundClamp((i - mean[c]) * k + mean[c]);
    const int w = r->Width(), h = r->Height();
#ifdef QB_TONE_AVX512
    const bool simd = SimdHasAvx512Vbmi();
#endif
#ifdef QB_SIMD_X86
    int32_t t32[3 * 256];
    for (int i = 0; i < 3 * 256; ++i) t32[i] = t[i / 256][i % 256];
    const bool avx2 = SimdAtLeast(TSimdLevel::Avx2);
    // Contrast tables are lines (clamped): computed when the fixed-point
    // line gives every entry, else looked up.
    int32_t lineA[3], lineB[3];
    bool lines = avx2;
    for (int c = 0; c < 3 && lines; ++c) lines = LinearTable(t[c], k, mean[c], lineA[c], lineB[c]);
#endif
    r->ScanLine(0);  // a block of its own before the rows are split
    ForRows(
        h, RowGrain(r->RowBytes()),
        [&](int y0, int y1, auto rowDone) {
          for (int y = y0; y < y1; ++y) {
            uint8_t* p = r->ScanLine(y);
            int x = 0;
#ifdef QB_TONE_AVX512
            if (simd) x = ContrastRowAvx512(p, w, t);
#endif
#ifdef QB_SIMD_X86
            if (x == 0 && lines) x = ContrastLinearRowAvx2(p, w, lineA, lineB);
            if (x == 0 && avx2) x = ContrastRowAvx2(p, w, t32);
#endif
            ContrastRow(p, x, w, t);
            rowDone(y);
          }
        },
        // The figure of the last rows passes 100 on short images; it is a
        // percentage, so it stops there.
        [h](int n) { return std::min(100, int(n * 100 / (h - 1 + 0.5))); });
  }
  EndImageProcessing();
}

// Automatic enhancement in three steps, all decided from the image itself:
//  1. Levels: the grey histogram is clipped at its 0.5 % and 99.5 % points
//     and that range is stretched to 0..255 (the same curve on every
//     channel, so hues stay). A range narrower than 32 levels (a flat
//     picture) is widened around its middle instead, so noise is not
//     blown up.
//  2. Gamma lift steered by aGamma: the stretched tones go through
//     v' = 255 (v / 255)^(1 / (1 + aGamma)) (aGamma 0.35 lifts the mid
//     tones by about a quarter of a stop); when the curve still leaves the
//     mean grey below the original mean, the exponent is lowered until it
//     does not, so the result is never darker on average. Negative values
//     of aGamma darken instead (exponent 1 - aGamma), and no lift check.
//  3. Saturation boost steered by aSaturation (percent): each channel moves
//     away from the pixel's grey by aSaturation % times (1 - its current
//     saturation), so dull colours gain most and saturated ones do not
//     clip (a vibrance boost).
void TImageProc::AutoEnhance(double aGamma, int aSaturation) {
  if (!BeginImageProcessing(AllowFormat(pf24RGB),
                            FormatCaption("AutoEnhance %f, %d", aGamma, aSaturation)))
    return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int w = r->Width(), h = r->Height();
    const double gamma = std::isfinite(aGamma) ? std::clamp(aGamma, -0.9, 10.0) : 0.0;
    // The grey histogram: whole counts per range, added up (exact in any
    // order).
    std::vector<double> hist(256, 0.0);
    {
      std::mutex lock;
      std::vector<uint64_t> counts(256, 0);
      const TRaster& src = *r;
      ParallelFor(0, h, RowGrain(src.RowBytes()) * 4, [&](int y0, int y1) {
        std::vector<uint8_t> grey(static_cast<size_t>(w));
        uint64_t local[256] = {};
        for (int y = y0; y < y1; ++y) {
          GreyOfRow(src.ScanLine(y), grey.data(), size_t(w));
          for (int x = 0; x < w; ++x) ++local[grey[size_t(x)]];
        }
        std::lock_guard<std::mutex> hold(lock);
        for (int i = 0; i < 256; ++i) counts[size_t(i)] += local[i];
      });
      for (int i = 0; i < 256; ++i) hist[size_t(i)] = double(counts[size_t(i)]);
    }
    const double total = double(w) * h;
    double run = 0, mean = 0;
    int lo = 0, hi = 255;
    for (int i = 0; i < 256; ++i) mean += i * hist[size_t(i)];
    mean /= total;
    for (int i = 0; i < 256; ++i) {
      run += hist[size_t(i)];
      if (run > total * 0.005) {
        lo = i;
        break;
      }
    }
    run = 0;
    for (int i = 255; i >= 0; --i) {
      run += hist[size_t(i)];
      if (run > total * 0.005) {
        hi = i;
        break;
      }
    }
    if (hi - lo < 32) {
      const int mid = (lo + hi) / 2;
      lo = std::max(0, mid - 16);
      hi = std::min(255, lo + 32);
    }
    double exponent = gamma >= 0 ? 1 / (1 + gamma) : 1 - gamma;
    uint8_t curve[256];
    for (int pass = 0; pass < 20; ++pass) {
      for (int i = 0; i < 256; ++i) {
        const double v = std::clamp((i - lo) / double(hi - lo), 0.0, 1.0);
        curve[i] = RoundClamp(255 * std::pow(v, exponent));
      }
      double after = 0;
      for (int i = 0; i < 256; ++i) after += curve[i] * hist[size_t(i)];
      after /= total;
      if (gamma < 0 || after >= mean) break;
      exponent *= 0.85;
    }
    // Saturation factor in 8.8 fixed point, by the pixel's saturation
    // (max - min of its channels).
    int boost[256];
    const double amount = std::clamp(aSaturation, -100, 1000) / 100.0;
    for (int s = 0; s < 256; ++s) boost[s] = int(std::lround(256 * (1 + amount * (1 - s / 255.0))));
#ifdef QB_SIMD_X86
    int32_t curve32[256];
    for (int i = 0; i < 256; ++i) curve32[i] = curve[i];
    const bool avx2 = SimdAtLeast(TSimdLevel::Avx2);
#endif
    r->ScanLine(0);  // a block of its own before the rows are split
    ForRows(
        h, RowGrain(r->RowBytes()),
        [&](int y0, int y1, auto rowDone) {
          for (int y = y0; y < y1; ++y) {
            uint8_t* p = r->ScanLine(y);
            int x = 0;
#ifdef QB_SIMD_X86
            if (avx2) x = EnhanceRowAvx2(p, w, curve32, boost);
#endif
            EnhanceRow(p, x, w, curve, boost);
            rowDone(y);
          }
        },
        [h](int n) { return int(double(n - 1) / h * 100); });
  }
  EndImageProcessing();
}
