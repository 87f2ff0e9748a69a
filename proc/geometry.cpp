// Rotation and mirroring of the whole bitmap with its alpha channel, in
// every pixel format (1-bit images are handled bit by bit).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/palette.h"
#include "proc/imageproc.h"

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
// 16 x 16 blocks of 3- and 4-byte formats and leaves the edges to it.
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
// 0..aRows-1 and columns 0..aCols-1 (both multiples of 16) of a 3- or 4-byte
// format: each block is read as sixteen rows of 32-bit pixels, transposed
// in registers and written as sixteen destination row pieces. A band of
// sixteen source columns is walked down the whole image (up, for three
// turns), so its sixteen destination rows are each written front to back
// and their lines fill while in the first-level cache; the source lines
// the band leaves half read are still in the second-level cache for the
// next band, and the lines it needs are fetched two blocks ahead.
template <int B>
QB_TURN_TARGET void TurnBlocksAvx512(const TRaster& aSrc, TRaster& aDst, int aTurns, int aRows,
                                     int aCols) {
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
  for (int c0 = 0; c0 < aCols; c0 += 16) {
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

template <int B>
void TurnBytes(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const int w = aSrc.Width(), h = aSrc.Height();
#ifdef QB_TURN_AVX512
  if constexpr (B == 3 || B == 4) {
    if (aTurns != 2 && SimdHasAvx512Vbmi()) {
      const int rows = h & ~15, cols = w & ~15;
      if (rows > 0 && cols > 0) TurnBlocksAvx512<B>(aSrc, aDst, aTurns, rows, cols);
      if (cols < w) TurnRect<B>(aSrc, aDst, aTurns, 0, rows, cols, w);
      if (rows < h) TurnRect<B>(aSrc, aDst, aTurns, rows, h, 0, w);
      return;
    }
  }
#endif
  TurnRect<B>(aSrc, aDst, aTurns, 0, h, 0, w);
}

void TurnBits(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const int w = aSrc.Width(), h = aSrc.Height();
  for (int y = 0; y < aDst.Height(); ++y) {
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
}

bool Turn(const TRaster& aSrc, TRaster& aDst, int aTurns) {
  const bool swap = aTurns != 2;
  if (!aDst.Allocate(swap ? aSrc.Height() : aSrc.Width(), swap ? aSrc.Width() : aSrc.Height(),
                     aSrc.PixelFormat()))
    return false;
  aSrc.CopyPaletteTo(aDst);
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

// Any other angle: the enclosing size, each destination pixel centre mapped
// back into the source (nearest pixel, or bilinear on byte-channel formats
// where all four neighbours are inside); the rest keeps the fill.
void RotateFree(const TRaster& aSrc, TRaster& aDst, double aRadians, bool aBilinear) {
  const int w = aSrc.Width(), h = aSrc.Height();
  const int dw = aDst.Width(), dh = aDst.Height();
  const double c = std::cos(aRadians), s = std::sin(aRadians);
  const int bpp = BytesPerPixel(aSrc);
  const bool bilinear = aBilinear && ByteChannels(aSrc.PixelFormat());
  for (int y = 0; y < dh; ++y) {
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
      if (bilinear && x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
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

void FlipRaster(TRaster& aImg, TFlipDir aDir) {
  const int w = aImg.Width(), h = aImg.Height();
  const size_t rowBytes = aImg.RowBytes();
  if (aDir == fdVertical) {
    std::vector<uint8_t> tmp(rowBytes);
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* a = aImg.ScanLine(y);
      uint8_t* b = aImg.ScanLine(h - 1 - y);
      std::memcpy(tmp.data(), a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, tmp.data(), rowBytes);
    }
    return;
  }
  const int bpp = BytesPerPixel(aImg);
#ifdef QB_TURN_AVX512
  const bool vbmi = SimdHasAvx512Vbmi();
#endif
  std::vector<uint8_t> tmp(aImg.Rowlen());
  for (int y = 0; y < h; ++y) {
    uint8_t* row = aImg.ScanLine(y);
    if (bpp == 0) {
      std::memcpy(tmp.data(), row, aImg.Rowlen());
      for (int x = 0; x < w; ++x) SetBit(row, x, GetBit(tmp.data(), w - 1 - x));
    } else if (bpp == 1) {
      std::reverse(row, row + w);
    } else if (bpp == 3) {
      int a = 0, b = w - 1;
#ifdef QB_TURN_AVX512
      if (vbmi) a = MirrorRuns24(row, w), b = w - 1 - a;  // the outer runs, then the portable swaps
#endif
      for (; a < b; ++a, --b) {
        uint8_t* pa = row + size_t(a) * 3;
        uint8_t* pb = row + size_t(b) * 3;
        std::swap(pa[0], pb[0]);
        std::swap(pa[1], pb[1]);
        std::swap(pa[2], pb[2]);
      }
    } else {
      for (int a = 0, b = w - 1; a < b; ++a, --b)
        std::swap_ranges(row + size_t(a) * bpp, row + size_t(a + 1) * bpp, row + size_t(b) * bpp);
    }
  }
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
