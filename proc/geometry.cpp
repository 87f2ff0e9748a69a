// Rotation and mirroring of the whole bitmap with its alpha channel, in
// every pixel format (1-bit images are handled bit by bit).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/palette.h"
#include "core/parallel.h"
#include "proc/imageproc.h"
#include "proc/pixels_avx2.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#endif

namespace {

int BytesPerPixel(const TRaster& aImg) { return aImg.BitCount() / 8; }  // 0 for pf1g

inline bool GetBit(const uint8_t* aRow, int x) { return (aRow[x >> 3] >> (7 - (x & 7))) & 1; }
inline void SetBit(uint8_t* aRow, int x, bool aOn) {
  const uint8_t m = uint8_t(0x80 >> (x & 7));
  if (aOn)
    aRow[x >> 3] |= m;
  else
    aRow[x >> 3] &= uint8_t(~m);
}

// Turn by a multiple of 90 degrees counter-clockwise (aTurns 1, 2 or 3) of
// the source rectangle rows aR0..aR1-1, columns aC0..aC1-1 into aDst (same
// format, allocated by the caller). Walks the destination in tiles so the
// source columns it reads stay in cache.
template <int B>
void TurnRect(const TRaster& aSrc, TRaster& aDst, int aTurns, int aR0, int aR1, int aC0, int aC1) {
  const int w = aSrc.Width(), h = aSrc.Height();
  constexpr int kTile = 64;
  for (int r0 = aR0; r0 < aR1; r0 += kTile) {
    const int r1 = std::min(aR1, r0 + kTile);
    for (int c0 = aC0; c0 < aC1; c0 += kTile) {
      const int c1 = std::min(aC1, c0 + kTile);
      for (int c = c0; c < c1; ++c) {
        if (aTurns == 1) {  // dst(x, y) = src(w - 1 - y, x): source column c is row w - 1 - c
          uint8_t* d = aDst.ScanLine(w - 1 - c) + size_t(r0) * B;
          for (int r = r0; r < r1; ++r, d += B) std::memcpy(d, aSrc.ScanLine(r) + size_t(c) * B, B);
        } else if (aTurns == 3) {  // dst(x, y) = src(y, h - 1 - x): source column c is row c
          uint8_t* d = aDst.ScanLine(c) + size_t(h - 1 - r0) * B;
          for (int r = r0; r < r1; ++r, d -= B) std::memcpy(d, aSrc.ScanLine(r) + size_t(c) * B, B);
        }
      }
      if (aTurns == 2)  // dst(x, y) = src(w - 1 - x, h - 1 - y)
        for (int r = r0; r < r1; ++r) {
          const uint8_t* s = aSrc.ScanLine(r) + size_t(c0) * B;
          uint8_t* d = aDst.ScanLine(h - 1 - r) + size_t(w - 1 - c0) * B;
          for (int c = c0; c < c1; ++c, s += B, d -= B) std::memcpy(d, s, B);
        }
    }
  }
}

// The portable turn above; the AVX-512 VBMI variant below takes the whole
// 16 x 16 blocks of 3- and 4-byte formats (the AVX2 one 8 x 8 blocks) and
// leaves the edges to it.
#ifdef QB_SIMD_X86
#define QB_TURN_AVX512 1
#define QB_TURN_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Transposes 16 x 16 32-bit values: on return t[j] lane i is r[i] lane j.
QB_TURN_TARGET inline void Transpose16(const __m512i r[16], __m512i t[16]) {
  __m512i a[16], b[16];
  for (int k = 0; k < 8; ++k) {
    a[2 * k] = _mm512_maskz_unpacklo_epi32(0xFFFF, r[2 * k], r[2 * k + 1]);
    a[2 * k + 1] = _mm512_maskz_unpackhi_epi32(0xFFFF, r[2 * k], r[2 * k + 1]);
  }
  // b[4k + m], 128-bit lane L: rows 4k .. 4k + 3 of column 4L + m.
  for (int k = 0; k < 4; ++k) {
    b[4 * k + 0] = _mm512_maskz_unpacklo_epi64(0xFF, a[4 * k], a[4 * k + 2]);
    b[4 * k + 1] = _mm512_maskz_unpackhi_epi64(0xFF, a[4 * k], a[4 * k + 2]);
    b[4 * k + 2] = _mm512_maskz_unpacklo_epi64(0xFF, a[4 * k + 1], a[4 * k + 3]);
    b[4 * k + 3] = _mm512_maskz_unpackhi_epi64(0xFF, a[4 * k + 1], a[4 * k + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    const __m512i c0 = _mm512_maskz_shuffle_i32x4(0xFFFF, b[m], b[4 + m], 0x44),
                  c1 = _mm512_maskz_shuffle_i32x4(0xFFFF, b[m], b[4 + m], 0xEE);
    const __m512i d0 = _mm512_maskz_shuffle_i32x4(0xFFFF, b[8 + m], b[12 + m], 0x44),
                  d1 = _mm512_maskz_shuffle_i32x4(0xFFFF, b[8 + m], b[12 + m], 0xEE);
    t[m] = _mm512_maskz_shuffle_i32x4(0xFFFF, c0, d0, 0x88);
    t[4 + m] = _mm512_maskz_shuffle_i32x4(0xFFFF, c0, d0, 0xDD);
    t[8 + m] = _mm512_maskz_shuffle_i32x4(0xFFFF, c1, d1, 0x88);
    t[12 + m] = _mm512_maskz_shuffle_i32x4(0xFFFF, c1, d1, 0xDD);
  }
}

// Quarter turns (aTurns 1 or 3) of the whole 16 x 16 blocks of source rows
// 0..aRows-1 and columns aC0..aC1-1 (all multiples of 16) of a 3- or 4-byte
// format: each block is read as sixteen rows of 32-bit pixels, transposed
// in registers and written as sixteen destination row pieces. A band of
// sixteen source columns is walked down the whole image (up, for three
// turns), so its sixteen destination rows are each written front to back
// and their lines fill while in the first-level cache; the source lines
// the band leaves half read are still in the second-level cache for the
// next band, and the lines it needs are fetched two blocks ahead.
template <int B>
QB_TURN_TARGET void TurnBlocksAvx512(const TRaster& aSrc, TRaster& aDst, int aTurns, int aRows,
                                     int aC0, int aC1) {
  static_assert(B == 3 || B == 4);
  constexpr int kAhead = 32;  // rows
  const int w = aSrc.Width(), h = aSrc.Height();
  constexpr __mmask64 kMask = B == 3 ? 0x0000FFFFFFFFFFFFull : ~0ull;
  alignas(64) uint8_t expand[64], compress[64];
  for (int j = 0; j < 64; ++j) {
    expand[j] = uint8_t(B == 3 ? (j / 4) * 3 + std::min(j % 4, 2) : j);
    compress[j] = uint8_t(B == 3 ? (j < 48 ? (j / 3) * 4 + j % 3 : 0) : j);
  }
  const __m512i ex = _mm512_load_si512(expand), co = _mm512_load_si512(compress);
  __m512i r[16], t[16];
  for (int c0 = aC0; c0 < aC1; c0 += 16) {
    // Source column c0 + j is destination row w - 1 - c (one turn), whose
    // column x is source row x, or row c (three turns), whose column x is
    // source row h - 1 - x.
    uint8_t* d[16];
    for (int j = 0; j < 16; ++j)
      d[j] = aTurns == 1 ? aDst.ScanLine(w - 1 - (c0 + j))
                         : aDst.ScanLine(c0 + j) + size_t(h - aRows) * B;
    for (int k = 0; k < aRows; k += 16) {
      const int r0 = aTurns == 1 ? k : aRows - 16 - k;
      const int ahead = aTurns == 1 ? r0 + kAhead : r0 - kAhead;
      if (ahead >= 0 && ahead + 16 <= aRows)
        for (int i = 0; i < 16; ++i) {
          const char* q = reinterpret_cast<const char*>(aSrc.ScanLine(ahead + i) + size_t(c0) * B);
          _mm_prefetch(q, _MM_HINT_T0);
          _mm_prefetch(q + 16 * B - 1, _MM_HINT_T0);
        }
      for (int i = 0; i < 16; ++i) {
        // For three turns the rows go in reverse, so the pieces come out
        // left to right.
        const int row = aTurns == 1 ? r0 + i : r0 + 15 - i;
        const __m512i v = _mm512_maskz_loadu_epi8(kMask, aSrc.ScanLine(row) + size_t(c0) * B);
        r[i] = B == 3 ? _mm512_maskz_permutexvar_epi8(~0ull, ex, v) : v;
      }
      Transpose16(r, t);
      for (int j = 0; j < 16; ++j)
        _mm512_mask_storeu_epi8(d[j] + size_t(k) * B, kMask,
                                B == 3 ? _mm512_maskz_permutexvar_epi8(~0ull, co, t[j]) : t[j]);
    }
  }
}
#endif

#ifdef QB_SIMD_X86
// Transposes 8 x 8 32-bit values: on return t[j] lane i is r[i] lane j.
QB_TARGET_AVX2 inline void Transpose8(const __m256i r[8], __m256i t[8]) {
  __m256i a[8], b[8];
  for (int k = 0; k < 4; ++k) {
    a[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    a[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // b[4k + m], 128-bit lane L: rows 4k .. 4k + 3 of column 4L + m.
  for (int k = 0; k < 2; ++k) {
    b[4 * k + 0] = _mm256_unpacklo_epi64(a[4 * k], a[4 * k + 2]);
    b[4 * k + 1] = _mm256_unpackhi_epi64(a[4 * k], a[4 * k + 2]);
    b[4 * k + 2] = _mm256_unpacklo_epi64(a[4 * k + 1], a[4 * k + 3]);
    b[4 * k + 3] = _mm256_unpackhi_epi64(a[4 * k + 1], a[4 * k + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    t[m] = _mm256_permute2x128_si256(b[m], b[4 + m], 0x20);
    t[4 + m] = _mm256_permute2x128_si256(b[m], b[4 + m], 0x31);
  }
}

template <int B>
QB_TARGET_AVX2 inline __m256i LoadPixels8(const uint8_t* p) {
  if constexpr (B == 3) return Load8Pixels24(p);
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
template <int B>
QB_TARGET_AVX2 inline void StorePixels8(uint8_t* p, __m256i v) {
  if constexpr (B == 3)
    Store8Pixels24(p, v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Quarter turns (aTurns 1 or 3) of the whole 8 x 8 blocks of source rows
// 0..aRows-1 and columns aC0..aC1-1 (all multiples of 8) of a 3- or 4-byte
// format, as the AVX-512 blocks above but eight at a time: a band of eight
// source columns is walked down the image (up, for three turns), each
// block transposed in registers, so the band's eight destination rows are
// written front to back.
template <int B>
QB_TARGET_AVX2 void TurnBlocksAvx2(const TRaster& aSrc, TRaster& aDst, int aTurns, int aRows,
                                   int aC0, int aC1) {
  static_assert(B == 3 || B == 4);
  const int w = aSrc.Width(), h = aSrc.Height();
  __m256i r[8], t[8];
  for (int c0 = aC0; c0 < aC1; c0 += 8) {
    uint8_t* d[8];
    for (int j = 0; j < 8; ++j)
      d[j] = aTurns == 1 ? aDst.ScanLine(w - 1 - (c0 + j))
                         : aDst.ScanLine(c0 + j) + size_t(h - aRows) * B;
    for (int k = 0; k < aRows; k += 8) {
      const int r0 = aTurns == 1 ? k : aRows - 8 - k;
      for (int i = 0; i < 8; ++i)  // three turns: rows in reverse, pieces left to right
        r[i] = LoadPixels8<B>(aSrc.ScanLine(aTurns == 1 ? r0 + i : r0 + 7 - i) + size_t(c0) * B);
      Transpose8(r, t);
      for (int j = 0; j < 8; ++j) StorePixels8<B>(d[j] + size_t(k) * B, t[j]);
    }
  }
}
#endif

// Quarter turns (aTurns 1 or 3) of the source columns aC0..aC1-1 (aC0 a
// multiple of 16), all rows: destination rows of their own. The whole
// blocks go to the vector variant the level allows, the edges to TurnRect.
template <int B>
void TurnColumns(const TRaster& aSrc, TRaster& aDst, int aTurns, int aC0, int aC1) {
  const int h = aSrc.Height();
#ifdef QB_SIMD_X86
  if constexpr (B == 3 || B == 4) {
    int block = 0;
#ifdef QB_TURN_AVX512
    if (SimdHasAvx512Vbmi()) block = 16;
#endif
    if (block == 0 && SimdAtLeast(TSimdLevel::Avx2)) block = 8;
    if (block) {
      const int rows = h & ~(block - 1), c1 = aC0 + ((aC1 - aC0) & ~(block - 1));
      if (rows > 0 && c1 > aC0) {
#ifdef QB_TURN_AVX512
        if (block == 16) TurnBlocksAvx512<B>(aSrc, aDst, aTurns, rows, aC0, c1);
#endif
        if (block == 8) TurnBlocksAvx2<B>(aSrc, aDst, aTurns, rows, aC0, c1);
      }
      if (c1 < aC1) TurnRect<B>(aSrc, aDst, aTurns, 0, rows, c1, aC1);
      if (rows < h) TurnRect<B>(aSrc, aDst, aTurns, rows, h, aC0, aC1);
      return;
    }
  }
#endif
  TurnRect<B>(aSrc, aDst, aTurns, 0, h, aC0, aC1);
}

// Splits the turn over the destination rows: source rows for a half turn,
// bands of sixteen source columns for a quarter turn, at least four bands
// a range so that neighbouring bands, which read the same source lines,
// mostly stay on one thread.
template <int B>
void TurnBytes(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const int w = aSrc.Width(), h = aSrc.Height();
  if (aTurns == 2) {
    ParallelFor(0, h, RowGrain(aSrc.RowBytes()),
                [&](int r0, int r1) { TurnRect<B>(aSrc, aDst, aTurns, r0, r1, 0, w); });
    return;
  }
  constexpr int kBand = 16;
  const int bands = (w + kBand - 1) / kBand;
  const int grain = std::max(4, RowGrain(aDst.RowBytes()) / kBand);
  ParallelFor(0, bands, grain, [&](int b0, int b1) {
    TurnColumns<B>(aSrc, aDst, aTurns, b0 * kBand, std::min(w, b1 * kBand));
  });
}

void TurnBits(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const int w = aSrc.Width(), h = aSrc.Height();
  ParallelFor(0, aDst.Height(), RowGrain(size_t(aDst.Width())), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      uint8_t* d = aDst.ScanLine(y);
      std::memset(d, 0, aDst.Rowlen());
      for (int x = 0; x < aDst.Width(); ++x) {
        bool v;
        if (aTurns == 1)
          v = GetBit(aSrc.ScanLine(x), w - 1 - y);
        else if (aTurns == 3)
          v = GetBit(aSrc.ScanLine(h - 1 - x), y);
        else
          v = GetBit(aSrc.ScanLine(h - 1 - y), w - 1 - x);
        if (v) SetBit(d, x, true);
      }
    }
  });
}

bool Turn(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const bool swap = aTurns != 2;
  if (!aDst.Allocate(swap ? aSrc.Height() : aSrc.Width(), swap ? aSrc.Width() : aSrc.Height(),
                     aSrc.PixelFormat()))
    return false;
  aSrc.CopyPaletteTo(aDst);
  aDst.ScanLine(0);  // a block of its own before the rows are split
  switch (BytesPerPixel(aSrc)) {
    case 0:
      TurnBits(aSrc, aDst, aTurns);
      break;
    case 1:
      TurnBytes<1>(aSrc, aDst, aTurns);
      break;
    case 2:
      TurnBytes<2>(aSrc, aDst, aTurns);
      break;
    case 3:
      TurnBytes<3>(aSrc, aDst, aTurns);
      break;
    case 4:
      TurnBytes<4>(aSrc, aDst, aTurns);
      break;
    case 6:
      TurnBytes<6>(aSrc, aDst, aTurns);
      break;
    default:
      return false;
  }
  return true;
}

// The value that paints the uncovered area in aImg's format (as Fill takes it).
uint32_t FillValueOf(const TRaster& aImg, uint32_t aRGB) {
  const TRGB c = RGBOf(aRGB);
  const int grey = GreyOf(c.r, c.g, c.b);
  switch (aImg.PixelFormat()) {
    case pf1g:
      return grey >= 128 ? 1 : 0;
    case pf8g:
    case pf16g:
    case pf32f:
      return uint32_t(grey);
    case pf8p: {
      return uint32_t(
          NearestPaletteEntry(aImg.PaletteBuffer(), aImg.PaletteLength(), c.r, c.g, c.b));
    }
    default:
      return aRGB;
  }
}

bool ByteChannels(TPixelFormat f) {
  return f == pf8g || f == pf24RGB || f == pfCMYK || f == pfCIELab || f == pf32RGB;
}

// One destination row y of RotateFree (aCos, aSin of the angle).
void RotateFreeRow(const TRaster& aSrc, TRaster& aDst, int y, double aCos, double aSin,
                   bool aBilinear) {
  const int w = aSrc.Width(), h = aSrc.Height();
  const int dw = aDst.Width(), dh = aDst.Height();
  const double c = aCos, s = aSin;
  const int bpp = BytesPerPixel(aSrc);
  uint8_t* d = aDst.ScanLine(y);
  const double dy = y + 0.5 - dh / 2.0;
  for (int x = 0; x < dw; ++x) {
    const double dx = x + 0.5 - dw / 2.0;
    // Counter-clockwise on screen: the inverse turn of the point.
    const double sx = dx * c - dy * s + w / 2.0;
    const double sy = dx * s + dy * c + h / 2.0;
    if (!(sx >= 0 && sy >= 0 && sx < w && sy < h)) continue;
    const int ix = int(sx), iy = int(sy);
    if (bpp == 0) {
      SetBit(d, x, GetBit(aSrc.ScanLine(iy), ix));
      continue;
    }
    const double fx = sx - 0.5, fy = sy - 0.5;
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    if (aBilinear && x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
      const double ax = fx - x0, ay = fy - y0;
      const uint8_t* p0 = aSrc.ScanLine(y0) + size_t(x0) * bpp;
      const uint8_t* p1 = aSrc.ScanLine(y0 + 1) + size_t(x0) * bpp;
      for (int k = 0; k < bpp; ++k) {
        const double top = p0[k] + (p0[k + bpp] - p0[k]) * ax;
        const double bot = p1[k] + (p1[k + bpp] - p1[k]) * ax;
        d[size_t(x) * bpp + k] = uint8_t(std::nearbyint(top + (bot - top) * ay));
      }
    } else {
      std::memcpy(d + size_t(x) * bpp, aSrc.ScanLine(iy) + size_t(ix) * bpp, size_t(bpp));
    }
  }
}

// Any other angle: the enclosing size, each destination pixel centre mapped
// back into the source (nearest pixel, or bilinear on byte-channel formats
// where all four neighbours are inside); the rest keeps the fill. Rows are
// split over the thread budget (each writes only its own row).
void RotateFree(const TRaster& aSrc, TRaster& aDst, double aRadians, bool aBilinear) {
  const double c = std::cos(aRadians), s = std::sin(aRadians);
  const bool bilinear = aBilinear && ByteChannels(aSrc.PixelFormat());
  aDst.ScanLine(0);  // a block of its own before the rows are split
  ParallelFor(0, aDst.Height(), RowGrain(aDst.RowBytes()), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) RotateFreeRow(aSrc, aDst, y, c, s, bilinear);
  });
}

#ifdef QB_TURN_AVX512
// Mirrors the outer pixels of a 24-bit row in place, runs of sixteen from
// both ends at a time; returns how many pixels at each end are done.
QB_TURN_TARGET int MirrorRuns24(uint8_t* aRow, int aWidth) {
  constexpr __mmask64 kMask = 0x0000FFFFFFFFFFFFull;
  alignas(64) uint8_t rev[64];
  for (int j = 0; j < 64; ++j) rev[j] = uint8_t(j < 48 ? (15 - j / 3) * 3 + j % 3 : 0);
  const __m512i idx = _mm512_load_si512(rev);
  int a = 0;
  for (int b = aWidth; b - a >= 32; a += 16, b -= 16) {
    uint8_t* pa = aRow + size_t(a) * 3;
    uint8_t* pb = aRow + size_t(b - 16) * 3;
    const __m512i va = _mm512_maskz_loadu_epi8(kMask, pa), vb = _mm512_maskz_loadu_epi8(kMask, pb);
    _mm512_mask_storeu_epi8(pa, kMask, _mm512_maskz_permutexvar_epi8(~0ull, idx, vb));
    _mm512_mask_storeu_epi8(pb, kMask, _mm512_maskz_permutexvar_epi8(~0ull, idx, va));
  }
  return a;
}
#endif

#ifdef QB_SIMD_X86
// Eight pixels (thirty-two for one byte) in reverse order.
template <int B>
QB_TARGET_AVX2 inline __m256i Reversed(__m256i v) {
  if constexpr (B == 1) {
    const __m256i rev = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                         14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_permute2x128_si256(_mm256_shuffle_epi8(v, rev), v, 0x01);
  }
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Mirrors the outer pixels of a row of 1-, 3- or 4-byte pixels in place,
// runs of eight (thirty-two) from both ends at a time; returns how many
// pixels at each end are done.
template <int B>
QB_TARGET_AVX2 int MirrorRunsAvx2(uint8_t* aRow, int aWidth) {
  constexpr int kRun = B == 1 ? 32 : 8;
  int a = 0;
  for (int b = aWidth; b - a >= 2 * kRun; a += kRun, b -= kRun) {
    uint8_t* pa = aRow + size_t(a) * B;
    uint8_t* pb = aRow + size_t(b - kRun) * B;
    __m256i va, vb;
    if constexpr (B == 1) {
      va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa));
      vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pa), Reversed<B>(vb));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pb), Reversed<B>(va));
    } else {
      va = LoadPixels8<B>(pa);
      vb = LoadPixels8<B>(pb);
      StorePixels8<B>(pa, Reversed<B>(vb));
      StorePixels8<B>(pb, Reversed<B>(va));
    }
  }
  return a;
}
#endif

// The outer runs of a row by the vector variant the level allows; returns
// how many pixels at each end are done (0 when none runs).
int MirrorRuns(uint8_t* aRow, int aWidth, int aBpp) {
#ifdef QB_TURN_AVX512
  if (aBpp == 3 && SimdHasAvx512Vbmi()) return MirrorRuns24(aRow, aWidth);
#endif
#ifdef QB_SIMD_X86
  if (SimdAtLeast(TSimdLevel::Avx2)) {
    if (aBpp == 1) return MirrorRunsAvx2<1>(aRow, aWidth);
    if (aBpp == 3) return MirrorRunsAvx2<3>(aRow, aWidth);
    if (aBpp == 4) return MirrorRunsAvx2<4>(aRow, aWidth);
  }
#endif
  (void)aRow, (void)aWidth, (void)aBpp;
  return 0;
}

void MirrorRow(uint8_t* row, int w, int bpp, size_t aRowlen, uint8_t* tmp) {
  if (bpp == 0) {
    std::memcpy(tmp, row, aRowlen);
    for (int x = 0; x < w; ++x) SetBit(row, x, GetBit(tmp, w - 1 - x));
    return;
  }
  int a = MirrorRuns(row, w, bpp), b = w - 1 - a;  // the outer runs, then the portable swaps
  if (bpp == 1) {
    std::reverse(row + a, row + b + 1);
  } else if (bpp == 3) {
    for (; a < b; ++a, --b) {
      uint8_t* pa = row + size_t(a) * 3;
      uint8_t* pb = row + size_t(b) * 3;
      std::swap(pa[0], pb[0]);
      std::swap(pa[1], pb[1]);
      std::swap(pa[2], pb[2]);
    }
  } else {
    for (; a < b; ++a, --b)
      std::swap_ranges(row + size_t(a) * bpp, row + size_t(a + 1) * bpp, row + size_t(b) * bpp);
  }
}

// Both directions split over the thread budget: row pairs (vertical) or
// rows (horizontal), each range with a row buffer of its own.
void FlipRaster(TRaster& aImg, TFlipDir aDir) {
  const int w = aImg.Width(), h = aImg.Height();
  const size_t rowBytes = aImg.RowBytes();
  aImg.ScanLine(0);  // a block of its own before the rows are split
  if (aDir == fdVertical) {
    ParallelFor(0, h / 2, RowGrain(rowBytes * 2), [&](int y0, int y1) {
      std::vector<uint8_t> tmp(rowBytes);
      for (int y = y0; y < y1; ++y) {
        uint8_t* a = aImg.ScanLine(y);
        uint8_t* b = aImg.ScanLine(h - 1 - y);
        std::memcpy(tmp.data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, tmp.data(), rowBytes);
      }
    });
    return;
  }
  const int bpp = BytesPerPixel(aImg);
  ParallelFor(0, h, RowGrain(rowBytes), [&](int y0, int y1) {
    std::vector<uint8_t> tmp(aImg.Rowlen());
    for (int y = y0; y < y1; ++y) MirrorRow(aImg.ScanLine(y), w, bpp, aImg.Rowlen(), tmp.data());
  });
}

}  // namespace

void TImageProc::Rotate(double aAngle, TAntialiasMode aAntialias, uint32_t aBackground) {
  if (!BeginDirect(0, FormatCaption("Rotate %f", aAngle))) return;
  TRaster* r = Raster();
  if (!r->IsEmpty() && std::isfinite(aAngle)) {
    double a = std::fmod(aAngle, 360.0);
    if (a < 0) a += 360;
    const int turns = a == 90 ? 1 : a == 180 ? 2 : a == 270 ? 3 : 0;
    TRaster out;
    bool ok = false;
    if (turns) {
      ok = Turn(*r, out, turns);
      if (ok && r->HasAlphaChannel()) {
        TRaster alpha;
        if (Turn(*r->AlphaChannelOrNull(), alpha, turns)) out.SetAlphaChannel(alpha);
      }
    } else if (a != 0) {
      const double rad = a * M_PI / 180;
      const double c = std::fabs(std::cos(rad)), s = std::fabs(std::sin(rad));
      const double fw = r->Width() * c + r->Height() * s, fh = r->Width() * s + r->Height() * c;
      // Enclosing size, forgiving the last bits of rounding in cos and sin.
      const int nw = std::max(1, int(std::ceil(fw - 1e-6))),
                nh = std::max(1, int(std::ceil(fh - 1e-6)));
      if (out.Allocate(nw, nh, r->PixelFormat())) {
        r->CopyPaletteTo(out);
        out.Fill(FillValueOf(out, aBackground));
        RotateFree(*r, out, rad, aAntialias == aaBilinear);
        ok = true;
        if (r->HasAlphaChannel()) {
          TRaster alpha;
          if (alpha.Allocate(nw, nh, pf8g)) {
            alpha.Fill(255);  // the uncovered area is painted with the background, opaque
            RotateFree(*r->AlphaChannelOrNull(), alpha, rad, false);
            out.SetAlphaChannel(alpha);
          }
        }
      }
    }
    if (ok) {
      const bool hadAlpha = r->HasAlphaChannel();
      ReplaceImage(*r, std::move(out));
      if (hadAlpha && r->HasAlphaChannel()) r->AlphaChannel()->SyncFull();
    }
  }
  EndDirect();
}

void TImageProc::Flip(TFlipDir aDirection) {
  if (!BeginDirect(0, "Flip")) return;
  TRaster* r = Raster();
  if (!r->IsEmpty()) {
    FlipRaster(*r, aDirection);
    if (r->HasAlphaChannel()) FlipRaster(*r->AlphaChannel(), aDirection);
  }
  EndDirect();
}
