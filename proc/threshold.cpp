// Black-and-white conversion: one level for the whole image, or a level per
// pixel from its neighbourhood (mean, median or mid-range of the window).
//
// The local window of pixel (x, y) spans rows y - half + 1 .. y + half and
// the same columns (half = WinSize div 2), clipped to the image; a window
// size of 0 or 1 leaves that range empty and is taken as the pixel alone.
// Every mode is computed in time independent of the window size: running
// column sums for the mean, column histograms with a lazily refreshed
// sliding kernel histogram for the median, and van Herk / Gil-Werman
// running maxima and minima, per row and then per column, for the
// mid-range. Each gives exactly the figures of the plain window scan.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/bilevel.h"
#include "core/cpu.h"
#include "proc/imageproc.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#endif

namespace {

// Window extent around a pixel: a before it, b after it (clipped later).
struct TWindow {
  int a = 0, b = 0;
};

TWindow WindowOf(int aWinSize, int aWidth, int aHeight) {
  int half = aWinSize / 2;
  if (half < 0) half = 0;
  // A window larger than the image covers all of it; capping keeps the
  // index arithmetic far from overflow.
  half = std::min(half, std::max(aWidth, aHeight) + 1);
  if (half == 0) return {0, 0};
  return {half - 1, half};
}

void GreyPlane(const TRaster& aSrc, std::vector<uint8_t>& aGrey) {
  const int w = aSrc.Width(), h = aSrc.Height();
  aGrey.resize(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    GreyOfRow(aSrc.ScanLine(y), aGrey.data() + size_t(y) * size_t(w), size_t(w));
}

// Packs eight 0/1 bytes into one pf1g byte, the first pixel in the top bit.
inline uint8_t PackEight(const uint8_t* aBits) {
  uint64_t v;
  std::memcpy(&v, aBits, 8);
  return uint8_t((v * 0x8040201008040201ull) >> 56);
}

void PackRow(const uint8_t* aWhite, int aWidth, uint8_t* aOut) {
  int x = 0;
  for (; x + 8 <= aWidth; x += 8) aOut[x >> 3] = PackEight(aWhite + x);
  if (x < aWidth) {
    uint8_t last[8] = {};
    std::memcpy(last, aWhite + x, size_t(aWidth - x));
    aOut[x >> 3] = PackEight(last);
  }
}

// Packs one row of black (true) / white decisions into pf1g bytes.
class TBitRow {
 public:
  explicit TBitRow(uint8_t* aRow) : fRow(aRow) {}
  void Put(bool aWhite) {
    fAcc = uint8_t(fAcc << 1 | (aWhite ? 1 : 0));
    if (++fBits == 8) {
      *fRow++ = fAcc;
      fAcc = 0;
      fBits = 0;
    }
  }
  void Flush() {
    if (fBits) *fRow = uint8_t(fAcc << (8 - fBits));
  }

 private:
  uint8_t* fRow;
  uint8_t fAcc = 0;
  int fBits = 0;
};

inline int RangeCount(int aPos, int aBefore, int aAfter, int aSize) {
  return std::min(aPos + aAfter, aSize - 1) - std::max(aPos - aBefore, 0) + 1;
}

// ---- mean: running column sums, then a running sum along the row ------------------
template <class TProgress>
void LocalMeanWide(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
                   TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  std::vector<uint64_t> col(size_t(w), 0);
  auto addRow = [&](int r, int sign) {
    const uint8_t* g = aGrey.data() + size_t(r) * size_t(w);
    if (sign > 0)
      for (int x = 0; x < w; ++x) col[size_t(x)] += g[x];
    else
      for (int x = 0; x < w; ++x) col[size_t(x)] -= g[x];
  };
  for (int r = 0; r <= std::min(b, h - 1); ++r) addRow(r, 1);
  for (int y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + b < h) addRow(y + b, 1);
      if (y - a - 1 >= 0) addRow(y - a - 1, -1);
    }
    const int64_t rows = RangeCount(y, a, b, h);
    const uint8_t* g = aGrey.data() + size_t(y) * size_t(w);
    TBitRow out(aOut.ScanLine(y));
    uint64_t sum = 0;
    for (int x = 0; x <= std::min(b, w - 1); ++x) sum += col[size_t(x)];
    for (int x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + b < w) sum += col[size_t(x + b)];
        if (x - a - 1 >= 0) sum -= col[size_t(x - a - 1)];
      }
      const int64_t count = rows * RangeCount(x, a, b, w);
      // g < sum div count - offset  <=>  sum >= (g + offset + 1) * count
      out.Put(int64_t(sum) < (int64_t(g[x]) + aOffset + 1) * count);
    }
    out.Flush();
    aProgress(y);
  }
}

// Column sums of the window rows move down a row: add row aIn (null: none)
// and take away row aOut (null: none). Run through RunLoop.
struct TMoveColumnSums {
  QB_ALWAYS_INLINE static void Run(uint32_t* aCol, const uint8_t* aIn, const uint8_t* aOut, int w) {
    if (aIn && aOut)
      for (int x = 0; x < w; ++x) aCol[x] += uint32_t(aIn[x]) - uint32_t(aOut[x]);
    else if (aIn)
      for (int x = 0; x < w; ++x) aCol[x] += aIn[x];
    else if (aOut)
      for (int x = 0; x < w; ++x) aCol[x] -= aOut[x];
  }
};

// aPrefix[0] = 0, aPrefix[x + 1] = aPrefix[x] + aCol[x] (wrapping, as the
// window sums taken from it are differences).
void PrefixPlain(const uint32_t* aCol, uint32_t* aPrefix, int aFrom, int w) {
  uint32_t run = aPrefix[aFrom];
  for (int x = aFrom; x < w; ++x) aPrefix[x + 1] = run += aCol[x];
}

#ifdef QB_SIMD_X86
// The same sixteen columns at a time: a scan inside the register in four
// shifted additions, plus the running total of the columns before.
__attribute__((target("avx512f"))) int PrefixAvx512(const uint32_t* aCol, uint32_t* aPrefix,
                                                    int w) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(15);
  __m512i carry = zero;
  aPrefix[0] = 0;
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    __m512i v = _mm512_loadu_si512(aCol + x);
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 12));
    v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 8));
    v = _mm512_add_epi32(v, carry);
    _mm512_storeu_si512(aPrefix + x + 1, v);
    carry = _mm512_maskz_permutexvar_epi32(0xFFFF, last, v);
  }
  return x;
}
#endif

// White decisions of the pixels aX0..aX1-1 whose whole window row range
// lies inside the row: g < sum div count - offset  <=>  sum >= (g + offset +
// 1) * count, with g + offset + 1 clamped to 0..256 (the clamp changes no
// decision and keeps the product within 32 bits). Run through RunLoop.
struct TDecideInterior {
  QB_ALWAYS_INLINE static void Run(const uint32_t* aUp, const uint32_t* aDown, const uint8_t* g,
                                   int aX0, int aX1, int32_t aOff, int32_t aCount,
                                   uint8_t* aWhite) {
    for (int x = aX0; x < aX1; ++x) {
      const int32_t need = std::clamp(int32_t(g[x]) + aOff + 1, 0, 256);
      aWhite[x] = uint8_t(int32_t(aUp[x] - aDown[x]) < need * aCount);
    }
  }
};

// The common case (window area below 2^23, so every figure fits 32 bits):
// the greys of the window rows in a ring, column sums moved down a row at a
// time, window sums from a prefix sum of the column sums, the comparison on
// whole rows, then the bits packed eight at a time. Same decisions as the
// wide version.
template <class TProgress>
void LocalMean(const TRaster& aSrc, int w, int h, TWindow aWin, int aOffset, TRaster& aOut,
               TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  const size_t W = static_cast<size_t>(w);
  // Rows y - a - 1 .. y + b are all held at step y.
  const int ringRows = std::min(h, a + b + 2);
  std::vector<uint8_t> ring(size_t(ringRows) * W);
  auto grey = [&](int r) { return ring.data() + size_t(r % ringRows) * W; };
  std::vector<uint32_t> col(W, 0), prefix(W + 1, 0);
  std::vector<uint8_t> white(W);
  for (int r = 0; r <= std::min(b, h - 1); ++r) {
    GreyOfRow(aSrc.ScanLine(r), grey(r), W);
    RunLoop<TMoveColumnSums>(col.data(), grey(r), nullptr, w);
  }
#ifdef QB_SIMD_X86
  const bool avx512 = SimdAtLeast(TSimdLevel::Avx512);
#endif
  const int32_t off = int32_t(std::clamp<int64_t>(aOffset, -1000, 1000));
  for (int y = 0; y < h; ++y) {
    if (y > 0) {
      const bool in = y + b < h, out = y - a - 1 >= 0;
      if (in) GreyOfRow(aSrc.ScanLine(y + b), grey(y + b), W);
      RunLoop<TMoveColumnSums>(col.data(), in ? grey(y + b) : nullptr,
                               out ? grey(y - a - 1) : nullptr, w);
    }
    const int32_t rows = RangeCount(y, a, b, h);
    int done = 0;
#ifdef QB_SIMD_X86
    if (avx512) done = PrefixAvx512(col.data(), prefix.data(), w);
#endif
    PrefixPlain(col.data(), prefix.data(), done, w);
    const uint8_t* g = grey(y);
    const int lo = std::min(w, a),
              hi = std::max(lo, w - b);  // interior: whole window inside the row
    auto edge = [&](int x0, int x1) {
      for (int x = x0; x < x1; ++x) {
        const uint32_t sum =
            prefix[size_t(std::min(x + b, w - 1)) + 1] - prefix[size_t(std::max(x - a, 0))];
        const int32_t need = std::clamp(int32_t(g[x]) + off + 1, 0, 256);
        white[size_t(x)] = uint8_t(int64_t(sum) < int64_t(need) * rows * RangeCount(x, a, b, w));
      }
    };
    edge(0, lo);
    RunLoop<TDecideInterior>(prefix.data() + b + 1, prefix.data() - a, g, lo, hi, off,
                             rows * (a + b + 1), white.data());
    edge(hi, w);
    PackRow(white.data(), w, aOut.ScanLine(y));
    aProgress(y);
  }
}

// ---- median: column histograms and a coarse/fine kernel histogram ---------------------
// The level is the window's value at index count div 2 of the sorted values;
// g < that - offset holds exactly when at most count div 2 window values are
// <= g + offset, so only a rank count is needed. The 16 coarse bins of the
// kernel follow every step; a fine segment of 16 bins is brought up to date
// only when a pixel asks for it.
template <class TProgress>
void LocalMedianWide(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
                     TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  std::vector<uint32_t> fine(size_t(w) * 256, 0), coarse(size_t(w) * 16, 0);
  auto addRow = [&](int r, uint32_t d) {  // d = 1 or uint32 -1
    const uint8_t* g = aGrey.data() + size_t(r) * size_t(w);
    for (int x = 0; x < w; ++x) {
      fine[size_t(x) * 256 + g[x]] += d;
      coarse[size_t(x) * 16 + (g[x] >> 4)] += d;
    }
  };
  for (int r = 0; r <= std::min(b, h - 1); ++r) addRow(r, 1);
  uint32_t kc[16], kf[256];
  int lastX[16];
  for (int y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + b < h) addRow(y + b, 1);
      if (y - a - 1 >= 0) addRow(y - a - 1, uint32_t(-1));
    }
    const int64_t rows = RangeCount(y, a, b, h);
    std::fill(std::begin(kc), std::end(kc), 0u);
    for (int c = 0; c <= std::min(b, w - 1); ++c)
      for (int i = 0; i < 16; ++i) kc[i] += coarse[size_t(c) * 16 + size_t(i)];
    std::fill(std::begin(lastX), std::end(lastX), -1);  // -1: not built for this row
    const uint8_t* g = aGrey.data() + size_t(y) * size_t(w);
    TBitRow out(aOut.ScanLine(y));
    for (int x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + b < w) {
          const uint32_t* add = &coarse[size_t(x + b) * 16];
          for (int i = 0; i < 16; ++i) kc[i] += add[i];
        }
        if (x - a - 1 >= 0) {
          const uint32_t* sub = &coarse[size_t(x - a - 1) * 16];
          for (int i = 0; i < 16; ++i) kc[i] -= sub[i];
        }
      }
      const int cols = RangeCount(x, a, b, w);
      const int64_t half = rows * cols / 2;
      const int64_t t = int64_t(g[x]) + aOffset;
      bool white;
      if (t < 0) {
        white = false;  // no window value is <= t
      } else if (t >= 255) {
        white = true;  // every window value is <= t, and count > count div 2
      } else {
        const int s = int(t >> 4);
        uint32_t* seg = kf + s * 16;
        if (lastX[s] != x) {
          if (lastX[s] < 0 ||
              (x - lastX[s]) * 2 > cols) {  // rebuild the segment from the window's columns
            std::fill(seg, seg + 16, 0u);
            for (int c = std::max(x - a, 0); c <= std::min(x + b, w - 1); ++c) {
              const uint32_t* f = &fine[size_t(c) * 256 + size_t(s) * 16];
              for (int i = 0; i < 16; ++i) seg[i] += f[i];
            }
          } else {
            for (int xx = lastX[s] + 1; xx <= x; ++xx) {
              if (xx + b < w) {
                const uint32_t* f = &fine[size_t(xx + b) * 256 + size_t(s) * 16];
                for (int i = 0; i < 16; ++i) seg[i] += f[i];
              }
              if (xx - a - 1 >= 0) {
                const uint32_t* f = &fine[size_t(xx - a - 1) * 256 + size_t(s) * 16];
                for (int i = 0; i < 16; ++i) seg[i] -= f[i];
              }
            }
          }
          lastX[s] = x;
        }
        uint32_t below = 0;
        for (int i = 0; i < 16; ++i) below += i < s ? kc[i] : 0u;
        const int upto = int(t & 15);
        for (int i = 0; i < 16; ++i) below += i <= upto ? seg[i] : 0u;
        white = int64_t(below) > half;
      }
      out.Put(white);
    }
    out.Flush();
    aProgress(y);
  }
}

// Windows of at most 65535 pixels (every window up to 255 x 255): 16-bit
// column histograms and a full 16-bit kernel histogram kept up to date at
// every step by adding one column and removing another (a fixed amount of
// vector work per pixel), with 16 coarse bins for the rank count.
// Run through RunLoop.
struct TMedianRow {
  QB_ALWAYS_INLINE static void Run(const uint16_t* aFine, const uint16_t* aCoarse, int w, int aX0,
                                   int aX1, int aC0, int a, int b, const uint8_t* g, int64_t aRows,
                                   int aOffset, uint8_t* aWhite) {
    alignas(64) uint16_t kf[256] = {};
    alignas(32) uint16_t kc[16] = {};
    for (int c = std::max(aX0 - a, 0); c <= std::min(aX0 + b, w - 1); ++c) {
      for (int i = 0; i < 256; ++i)
        kf[i] = uint16_t(kf[i] + aFine[size_t(c - aC0) * 256 + size_t(i)]);
      for (int i = 0; i < 16; ++i)
        kc[i] = uint16_t(kc[i] + aCoarse[size_t(c - aC0) * 16 + size_t(i)]);
    }
    for (int x = aX0; x < aX1; ++x) {
      if (x > aX0) {
        if (x + b < w) {
          const uint16_t* f = aFine + size_t(x + b - aC0) * 256;
          const uint16_t* q = aCoarse + size_t(x + b - aC0) * 16;
          for (int i = 0; i < 256; ++i) kf[i] = uint16_t(kf[i] + f[i]);
          for (int i = 0; i < 16; ++i) kc[i] = uint16_t(kc[i] + q[i]);
        }
        if (x - a - 1 >= 0) {
          const uint16_t* f = aFine + size_t(x - a - 1 - aC0) * 256;
          const uint16_t* q = aCoarse + size_t(x - a - 1 - aC0) * 16;
          for (int i = 0; i < 256; ++i) kf[i] = uint16_t(kf[i] - f[i]);
          for (int i = 0; i < 16; ++i) kc[i] = uint16_t(kc[i] - q[i]);
        }
      }
      const int t = g[x] + aOffset;  // aOffset is clamped: no overflow
      const int64_t half = aRows * RangeCount(x, a, b, w) / 2;
      if (t < 0) {
        aWhite[x] = 0;
      } else if (t >= 255) {
        aWhite[x] = 1;
      } else {
        const int s = t >> 4, upto = t & 15;
        const uint16_t* seg = kf + s * 16;
        uint32_t below = 0;
        for (int i = 0; i < 16; ++i) below += i < s ? kc[i] : 0u;
        for (int i = 0; i < 16; ++i) below += i <= upto ? seg[i] : 0u;
        aWhite[x] = int64_t(below) > half;
      }
    }
  }
};

#ifdef QB_SIMD_X86
// The same row with AVX-512 on 8-bit column histograms (a column holds at
// most 255 window rows here): the 256 kernel bins live in eight vectors, a
// step is eight additions and eight subtractions of column histograms, and
// the rank count is one masked sum over the coarse bins below the
// threshold's segment plus the fine bins of that segment up to it. Counts
// stay below 32768 (the window area limit of this path), so vpmaddwd adds
// them up exactly.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline __m512i Widen(const uint8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) void MedianRowAvx512(
    const uint8_t* aFine, const uint16_t* aCoarse, int w, int aX0, int aX1, int aC0, int a, int b,
    const uint8_t* g, int64_t aRows, int aOffset, uint8_t* aWhite) {
  alignas(64) static const uint8_t kZeros[256] = {};
  alignas(64) static const uint16_t kZeros16[16] = {};
  __m512i f[8];
  for (int i = 0; i < 8; ++i) f[i] = _mm512_setzero_si512();
  __m256i kc = _mm256_setzero_si256();
  for (int c = std::max(aX0 - a, 0); c <= std::min(aX0 + b, w - 1); ++c) {
    for (int i = 0; i < 8; ++i)
      f[i] = _mm512_add_epi16(f[i], Widen(aFine + size_t(c - aC0) * 256 + size_t(i) * 32));
    kc = _mm256_add_epi16(
        kc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aCoarse + size_t(c - aC0) * 16)));
  }
  const __m256i ones = _mm256_set1_epi16(1);
  for (int x = aX0; x < aX1; ++x) {
    if (x > aX0) {
      const bool add = x + b < w, sub = x - a - 1 >= 0;
      const uint8_t* fa = add ? aFine + size_t(x + b - aC0) * 256 : kZeros;
      const uint8_t* fs = sub ? aFine + size_t(x - a - 1 - aC0) * 256 : kZeros;
      const uint16_t* ca = add ? aCoarse + size_t(x + b - aC0) * 16 : kZeros16;
      const uint16_t* cs = sub ? aCoarse + size_t(x - a - 1 - aC0) * 16 : kZeros16;
      for (int i = 0; i < 8; ++i)
        f[i] = _mm512_sub_epi16(_mm512_add_epi16(f[i], Widen(fa + i * 32)), Widen(fs + i * 32));
      kc = _mm256_sub_epi16(
          _mm256_add_epi16(kc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ca))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cs)));
    }
    const int t = g[x] + aOffset;
    if (t < 0) {
      aWhite[x] = 0;
      continue;
    }
    if (t >= 255) {
      aWhite[x] = 1;
      continue;
    }
    const int s = t >> 4, upto = t & 15;
    // The segment of 16 fine bins: half of one of the eight vectors.
    const __m512i whole = f[s >> 1];
    const __m256i seg = (s & 1) ? _mm512_maskz_extracti64x4_epi64(0xF, whole, 1)
                                : _mm512_maskz_extracti64x4_epi64(0xF, whole, 0);
    const __m256i v = _mm256_add_epi16(_mm256_maskz_mov_epi16(__mmask16((1u << s) - 1), kc),
                                       _mm256_maskz_mov_epi16(__mmask16((2u << upto) - 1), seg));
    const __m256i d = _mm256_madd_epi16(v, ones);
    __m128i q = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4E));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1));
    const int64_t half = aRows * RangeCount(x, a, b, w) / 2;
    aWhite[x] = int64_t(_mm_cvtsi128_si32(q)) > half;
  }
}

// The tracking row: windows of at most 127 rows and 32767 pixels, on 8-bit
// column histograms and per-column counts below each multiple of 16
// (cum[c][j] = values of column c's window rows below 16 (j + 1)). It
// follows the window's median m itself (the value at index count div 2 of
// the sorted window: the smallest v with more than count div 2 values at or
// under it), with lt = values below m and eq = values equal to m, and
// decides each pixel by t >= m, which is the rank count's verdict. A step
// moves lt by the two columns' counts below m (the coarse part from cum,
// the rest of m's coarse bin by one masked byte sum each) and moves a band
// of 64 kernel bins around m, lo .. lo + 63 (lo a multiple of 16), by the
// two columns' difference (which fits a signed byte); m then walks up or
// down through the band bins while lt and eq say it is off. When m would
// leave the band (an edge in the picture), the band and m are found afresh
// from the window's columns. The median of a photo's large windows moves
// slowly, so a step is a few vector operations and no horizontal sum.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline __m512i WidenSigned(__m256i aV) {
  return _mm512_cvtepi8_epi16(aV);
}

// Bytes 0 .. n - 1 of a 16-byte column segment, summed.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline __m128i SegmentSum(
    const uint8_t* p, __m128i aMask) {
  return _mm_sad_epu8(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), aMask),
                      _mm_setzero_si128());
}

// The state of the tracking row: band start lo, median m, values below and
// at m, and the band bins (in registers, written out for a walk).
struct TMedianTrack {
  int lo = -1;  // -1: no band yet
  int m = 0;
  int64_t lt = 0, eq = 0;
  __m512i k0, k1;
  alignas(64) int16_t kb[64];
};

#define QB_TRACK_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

// Places the band and finds m afresh from the window's columns cLo..cHi:
// the median's coarse bin is the first whose count below its top passes
// half; the band starts one bin under it.
QB_TRACK_TARGET void PlaceBand(TMedianTrack& t, const uint8_t* fine, const uint8_t* cum, int cLo,
                               int cHi, int64_t half) {
  __m256i tot = _mm256_setzero_si256();
  for (int c = cLo; c <= cHi; ++c)
    tot = _mm256_add_epi16(tot, _mm256_cvtepu8_epi16(_mm_loadu_si128(
                                    reinterpret_cast<const __m128i*>(cum + size_t(c) * 16))));
  alignas(32) uint16_t t16[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t16), tot);
  int j = 0;
  while (j < 15 && int64_t(t16[j]) <= half) ++j;
  const int seg = std::clamp(j - 1, 0, 12);
  t.lo = 16 * seg;
  __m512i k0 = _mm512_setzero_si512(), k1 = _mm512_setzero_si512();
  for (int c = cLo; c <= cHi; ++c) {
    const __m512i v = _mm512_loadu_si512(fine + size_t(c) * 256 + t.lo);
    k0 = _mm512_add_epi16(k0, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0)));
    k1 = _mm512_add_epi16(k1, _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xFF, v, 1)));
  }
  t.k0 = k0, t.k1 = k1;
  _mm512_store_si512(t.kb, k0);
  _mm512_store_si512(t.kb + 32, k1);
  t.lt = seg > 0 ? t16[seg - 1] : 0;
  for (t.m = t.lo; t.lt + t.kb[t.m - t.lo] <= half; ++t.m) t.lt += t.kb[t.m - t.lo];
  t.eq = t.kb[t.m - t.lo];
}

// One step of the window: column fi/ci in, fo/co out (zeros where there is
// none). False when m left the band (the caller places it afresh).
QB_TRACK_TARGET inline bool StepTrack(TMedianTrack& t, const uint8_t* fi, const uint8_t* fo,
                                      const uint8_t* ci, const uint8_t* co, int64_t half) {
  static const struct TPrefixMasks {
    alignas(16) uint8_t m[16][16];  // m[r]: bytes 0 .. r - 1 set
    TPrefixMasks() : m() {
      for (int r = 0; r < 16; ++r)
        for (int j = 0; j < r; ++j) m[r][j] = 0xFF;
    }
  } kPrefix;
  const __m512i d = _mm512_sub_epi8(_mm512_loadu_si512(fi + t.lo), _mm512_loadu_si512(fo + t.lo));
  t.k0 = _mm512_add_epi16(t.k0, WidenSigned(_mm512_maskz_extracti64x4_epi64(0xFF, d, 0)));
  t.k1 = _mm512_add_epi16(t.k1, WidenSigned(_mm512_maskz_extracti64x4_epi64(0xFF, d, 1)));
  // Both columns' counts below m: the coarse bins under m's from cum, m's
  // own bin up to m by a masked byte sum.
  const int sm = t.m >> 4;
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefix.m[t.m & 15]));
  const __m128i v = _mm_sub_epi64(SegmentSum(fi + 16 * sm, mask), SegmentSum(fo + 16 * sm, mask));
  t.lt += _mm_cvtsi128_si64(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
  if (sm > 0) t.lt += int64_t(ci[sm - 1]) - int64_t(co[sm - 1]);
  t.eq += int64_t(fi[t.m]) - int64_t(fo[t.m]);
  if (t.lt + t.eq > half && t.lt <= half) [[likely]]
    return true;
  // Walk m to the median through the band (seldom: the median of a large
  // window moves slowly).
  _mm512_store_si512(t.kb, t.k0);
  _mm512_store_si512(t.kb + 32, t.k1);
  while (t.lt + t.eq <= half) {
    t.lt += t.eq;
    if (++t.m >= t.lo + 64) return false;
    t.eq = t.kb[t.m - t.lo];
  }
  while (t.lt > half) {
    if (--t.m < t.lo) return false;
    t.eq = t.kb[t.m - t.lo];
    t.lt -= t.eq;
  }
  return true;
}

QB_TRACK_TARGET
void MedianRowTrackAvx512(const uint8_t* aFine, const uint8_t* aCum, int w, int aX0, int aX1,
                          int aC0, int a, int b, const uint8_t* g, int64_t aRows, int aOffset,
                          uint8_t* aWhite) {
  const uint8_t* fine = aFine - size_t(aC0) * 256;  // indexed by image column
  const uint8_t* cum = aCum - size_t(aC0) * 16;
  alignas(64) static const uint8_t kZeros[256] = {};
  TMedianTrack t;
  const int64_t halfInside = aRows * (a + b + 1) / 2;  // windows clear of both edges
  const int xIn0 = a + 1, xIn1 = w - b;                // steps with a column in and a column out
  int x = aX0;
  while (x < aX1) {
    // A step at an edge, or the first of the row.
    {
      const int cLo = std::max(x - a, 0), cHi = std::min(x + b, w - 1);
      const int64_t half = aRows * (cHi - cLo + 1) / 2;
      bool ok = t.lo >= 0 && x > aX0;
      if (ok) {
        const bool in = x + b < w, out = x - a - 1 >= 0;
        ok = StepTrack(t, in ? fine + size_t(x + b) * 256 : kZeros,
                       out ? fine + size_t(x - a - 1) * 256 : kZeros,
                       in ? cum + size_t(x + b) * 16 : kZeros,
                       out ? cum + size_t(x - a - 1) * 16 : kZeros, half);
      }
      if (!ok) PlaceBand(t, fine, cum, cLo, cHi, half);
      aWhite[x] = g[x] + aOffset >= t.m;  // aOffset is clamped: no overflow
      ++x;
    }
    // The run of steps clear of both edges.
    const int end = std::min(aX1, xIn1);
    if (x >= xIn0 && x < end) {
      const uint8_t* fi = fine + size_t(x + b) * 256;
      const uint8_t* fo = fine + size_t(x - a - 1) * 256;
      const uint8_t* ci = cum + size_t(x + b) * 16;
      const uint8_t* co = cum + size_t(x - a - 1) * 16;
      for (; x < end; ++x, fi += 256, fo += 256, ci += 16, co += 16) {
        if (!StepTrack(t, fi, fo, ci, co, halfInside))
          PlaceBand(t, fine, cum, x - a, x + b, halfInside);
        aWhite[x] = g[x] + aOffset >= t.m;
      }
    }
  }
}

#endif

template <class TProgress>
void LocalMedian(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
                 TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, b = aWin.b;
  const int64_t maxRows = std::min(a + b + 1, h), maxCols = std::min(a + b + 1, w);
  if (maxRows * maxCols > 65535) {
    LocalMedianWide(aGrey, w, h, aWin, aOffset, aOut, aProgress);
    return;
  }
  // The vector row wants counts that fit signed 16 bits in the kernel and 8
  // bits in a column.
  bool fine8 = false;
#ifdef QB_SIMD_X86
  fine8 = maxRows * maxCols <= 32767 && maxRows <= 255 && SimdAtLeast(TSimdLevel::Avx512);
#endif
  // The tracking row wants at most 127 rows (column differences in a
  // signed byte).
  const bool band = fine8 && maxRows <= 127;
  std::vector<uint8_t> fine8v, cum;
  // cum[c][j] += 1 for j >= v >> 4: one 16-byte pattern per coarse bin.
  static const struct TCumStep {
    uint8_t p[16][16];
    TCumStep() : p() {
      for (int s = 0; s < 16; ++s)
        for (int j = s; j < 16; ++j) p[s][j] = 1;
    }
  } kCumStep;
  // The image goes in strips of columns whose histograms (256 or 512 bytes
  // per column) stay in the second-level cache while every row updates them.
  const int kStrip = fine8 ? 1536 : 768;
  const size_t W = static_cast<size_t>(w);
  const int strips = (w + kStrip - 1) / kStrip;
  std::vector<uint16_t> fine, coarse;
  std::vector<uint8_t> white(W);
  // Beyond -256 or 256 the offset decides alone, as the clamped one does.
  const int offset = int(std::clamp<int64_t>(aOffset, -1000, 1000));
  for (int strip = 0; strip < strips; ++strip) {
    const int x0 = strip * kStrip, x1 = std::min(w, x0 + kStrip);
    const int c0 = std::max(0, x0 - a), c1 = std::min(w, x1 + b);
    const size_t nc = size_t(c1 - c0);
    if (fine8)
      fine8v.assign(nc * 256, 0);
    else
      fine.assign(nc * 256, 0);
    if (band)
      cum.assign(nc * 16, 0);
    else
      coarse.assign(nc * 16, 0);
    auto addRow = [&](int r, int d) {
      const uint8_t* g = aGrey.data() + size_t(r) * W + c0;
      if (band) {
        for (size_t c = 0; c < nc; ++c)
          fine8v[c * 256 + g[c]] = uint8_t(fine8v[c * 256 + g[c]] + d);
        // Sixteen byte counts as two words: no count passes 127 or drops
        // below 0, so no carry or borrow crosses a byte.
        for (size_t c = 0; c < nc; ++c) {
          uint64_t step[2], q[2];
          std::memcpy(step, kCumStep.p[g[c] >> 4], 16);
          std::memcpy(q, &cum[c * 16], 16);
          if (d > 0)
            q[0] += step[0], q[1] += step[1];
          else
            q[0] -= step[0], q[1] -= step[1];
          std::memcpy(&cum[c * 16], q, 16);
        }
        return;
      }
      if (fine8)
        for (size_t c = 0; c < nc; ++c)
          fine8v[c * 256 + g[c]] = uint8_t(fine8v[c * 256 + g[c]] + d);
      else
        for (size_t c = 0; c < nc; ++c) fine[c * 256 + g[c]] = uint16_t(fine[c * 256 + g[c]] + d);
      for (size_t c = 0; c < nc; ++c)
        coarse[c * 16 + (g[c] >> 4)] = uint16_t(coarse[c * 16 + (g[c] >> 4)] + d);
    };
    // The band row's histograms: a row in and a row out in one walk.
    auto moveRows = [&](int aIn, int aOut) {
      const uint8_t* gi = aGrey.data() + size_t(aIn) * W + c0;
      const uint8_t* go = aGrey.data() + size_t(aOut) * W + c0;
      for (size_t c = 0; c < nc; ++c) {
        uint8_t* f = &fine8v[c * 256];
        f[gi[c]] = uint8_t(f[gi[c]] + 1);
        f[go[c]] = uint8_t(f[go[c]] - 1);
        // Add first: no count passes 128 or drops below 0 on the way.
        uint64_t in[2], out[2], q[2];
        std::memcpy(in, kCumStep.p[gi[c] >> 4], 16);
        std::memcpy(out, kCumStep.p[go[c] >> 4], 16);
        std::memcpy(q, &cum[c * 16], 16);
        q[0] = q[0] + in[0] - out[0];
        q[1] = q[1] + in[1] - out[1];
        std::memcpy(&cum[c * 16], q, 16);
      }
    };
    for (int r = 0; r <= std::min(b, h - 1); ++r) addRow(r, 1);
    for (int y = 0; y < h; ++y) {
      if (y > 0) {
        const bool in = y + b < h, out = y - a - 1 >= 0;
        if (band && in && out) {
          moveRows(y + b, y - a - 1);
        } else {
          if (in) addRow(y + b, 1);
          if (out) addRow(y - a - 1, -1);
        }
      }
      const uint8_t* g = aGrey.data() + size_t(y) * W;
      const int64_t rows = RangeCount(y, a, b, h);
#ifdef QB_SIMD_X86
      if (band)
        MedianRowTrackAvx512(fine8v.data(), cum.data(), w, x0, x1, c0, a, b, g, rows, offset,
                             white.data());
      else if (fine8)
        MedianRowAvx512(fine8v.data(), coarse.data(), w, x0, x1, c0, a, b, g, rows, offset,
                        white.data());
      else
#endif
        RunLoop<TMedianRow>(fine.data(), coarse.data(), w, x0, x1, c0, a, b, g, rows, offset,
                            white.data());
      PackRow(white.data() + x0, x1 - x0, aOut.ScanLine(y) + x0 / 8);
      aProgress(int((int64_t(strip) * h + y) * h / (int64_t(strips) * h)));
    }
  }
}

// ---- mid-range: running maxima and minima ------------------------------------------------
// Along a row: the line is padded with neutral values (0 for the maximum,
// 255 for the minimum, which is what skipping outside positions amounts
// to), then doubled up: after the steps 1, 2, 4, .. P / 2 each position
// holds the extreme of the P values from it (P the largest power of two not
// above the window length L), and two such runs, from the window's start
// and from L - P further, cover the window exactly.
// These loops, and those of the column pass and the decisions below, run
// through RunLoop.
struct TDoubleUp {
  QB_ALWAYS_INLINE static void Run(uint8_t* aMax, uint8_t* aMin, int n, int aStep) {
    // Ascending, each position reads one ahead that is not yet rewritten.
    for (int i = 0; i + aStep < n; ++i) {
      aMax[i] = std::max(aMax[i], aMax[i + aStep]);
      aMin[i] = std::min(aMin[i], aMin[i + aStep]);
    }
  }
};

struct TCoverWindow {
  QB_ALWAYS_INLINE static void Run(const uint8_t* aRunMax, const uint8_t* aRunMin, int n,
                                   int aShift, uint8_t* aMax, uint8_t* aMin) {
    for (int x = 0; x < n; ++x) {
      aMax[x] = std::max(aRunMax[x], aRunMax[x + aShift]);
      aMin[x] = std::min(aRunMin[x], aRunMin[x + aShift]);
    }
  }
};

void RowMaxMin(const uint8_t* aLine, int n, TWindow aWin, uint8_t* aMax, uint8_t* aMin,
               std::vector<uint8_t>& aBuf) {
  const int a = aWin.a, L = aWin.a + aWin.b + 1, N = n + L - 1;
  int P = 1;
  while (P * 2 <= L) P *= 2;
  aBuf.resize(size_t(N) * 2);
  uint8_t* mx = aBuf.data();
  uint8_t* mn = mx + N;
  std::memset(mx, 0, size_t(a));
  std::memset(mn, 255, size_t(a));
  std::memcpy(mx + a, aLine, size_t(n));
  std::memcpy(mn + a, aLine, size_t(n));
  std::memset(mx + a + n, 0, size_t(N - a - n));
  std::memset(mn + a + n, 255, size_t(N - a - n));
  for (int step = 1; step < P; step *= 2) RunLoop<TDoubleUp>(mx, mn, N, step);
  RunLoop<TCoverWindow>(mx, mn, n, L - P, aMax, aMin);
}

// The steps of the column pass, whole rows at a time.
struct TMaxMinRows {
  QB_ALWAYS_INLINE static void Run(const uint8_t* aMaxA, const uint8_t* aMinA, const uint8_t* aMaxB,
                                   const uint8_t* aMinB, size_t n, uint8_t* aMax, uint8_t* aMin) {
    for (size_t x = 0; x < n; ++x) {
      aMax[x] = std::max(aMaxA[x], aMaxB[x]);
      aMin[x] = std::min(aMinA[x], aMinB[x]);
    }
  }
};

// White where g >= (max + min) div 2 - offset (aOffset clamped, which
// changes no decision).
struct TDecideMidRange {
  QB_ALWAYS_INLINE static void Run(const uint8_t* g, const uint8_t* aSufMax, const uint8_t* aSufMin,
                                   const uint8_t* aPreMax, const uint8_t* aPreMin, size_t n,
                                   int16_t aOffset, uint8_t* aWhite) {
    for (size_t x = 0; x < n; ++x) {
      const int16_t mx = std::max(aSufMax[x], aPreMax[x]), mn = std::min(aSufMin[x], aPreMin[x]);
      aWhite[x] = uint8_t(int16_t(g[x] + aOffset) >= int16_t((mx + mn) >> 1));
    }
  }
};

template <class TProgress>
void LocalMidRange(const std::vector<uint8_t>& aGrey, int w, int h, TWindow aWin, int aOffset,
                   TRaster& aOut, TProgress&& aProgress) {
  const int a = aWin.a, L = aWin.a + aWin.b + 1;
  const size_t W = size_t(w);
  // Per-row window maxima and minima of every row.
  std::vector<uint8_t> rmax(W * size_t(h)), rmin(W * size_t(h)), buf;
  for (int y = 0; y < h; ++y)
    RowMaxMin(aGrey.data() + W * size_t(y), w, aWin, rmax.data() + W * size_t(y),
              rmin.data() + W * size_t(y), buf);
  // Then the same along the columns, walking rows (van Herk / Gil-Werman):
  // padded row q is image row q - a, and a window of L padded rows is the
  // union of a block suffix and a block prefix. Block suffixes of the
  // current block are built when the block starts; the prefix of the next
  // block runs along with the output row.
  std::vector<uint8_t> hbMax(W * size_t(L)), hbMin(W * size_t(L)), gMax(W), gMin(W), white(W);
  const std::vector<uint8_t> zeros(W, 0), full(W, 255);
  auto rowMax = [&](int q) {
    const int r = q - a;
    return r >= 0 && r < h ? rmax.data() + W * size_t(r) : zeros.data();
  };
  auto rowMin = [&](int q) {
    const int r = q - a;
    return r >= 0 && r < h ? rmin.data() + W * size_t(r) : full.data();
  };
  const int16_t offset = int16_t(std::clamp(aOffset, -1000, 1000));
  for (int y = 0; y < h; ++y) {
    const int block = y / L, off = y - block * L;
    if (off == 0) {
      const int q0 = block * L;
      std::memcpy(hbMax.data() + W * size_t(L - 1), rowMax(q0 + L - 1), W);
      std::memcpy(hbMin.data() + W * size_t(L - 1), rowMin(q0 + L - 1), W);
      for (int i = L - 2; i >= 0; --i)
        RunLoop<TMaxMinRows>(rowMax(q0 + i), rowMin(q0 + i), hbMax.data() + W * size_t(i + 1),
                             hbMin.data() + W * size_t(i + 1), W, hbMax.data() + W * size_t(i),
                             hbMin.data() + W * size_t(i));
      if (y == 0) {  // the prefix of block 0 up to its end is its whole maximum
        std::memcpy(gMax.data(), hbMax.data(), W);
        std::memcpy(gMin.data(), hbMin.data(), W);
      }
    }
    if (y > 0) {
      const int q = y + L - 1;
      if (q % L == 0) {
        std::memcpy(gMax.data(), rowMax(q), W);
        std::memcpy(gMin.data(), rowMin(q), W);
      } else {
        RunLoop<TMaxMinRows>(gMax.data(), gMin.data(), rowMax(q), rowMin(q), W, gMax.data(),
                             gMin.data());
      }
    }
    RunLoop<TDecideMidRange>(aGrey.data() + W * size_t(y), hbMax.data() + W * size_t(off),
                             hbMin.data() + W * size_t(off), gMax.data(), gMin.data(), W, offset,
                             white.data());
    PackRow(white.data(), w, aOut.ScanLine(y));
    aProgress(y);
  }
}

// Maximum-entropy level (Kapur) of the grey histogram, for Threshold -2.
int EntropyLevel(const TRaster& aSrc) {
  std::vector<double> hist(256, 0.0);
  for (int y = 0; y < aSrc.Height(); ++y) {
    const uint8_t* p = aSrc.ScanLine(y);
    for (int x = 0; x < aSrc.Width(); ++x, p += 3) hist[size_t(GreyOf(p[2], p[1], p[0]))] += 1;
  }
  const double total = double(aSrc.Width()) * aSrc.Height();
  double best = -1e300;
  int level = 128;
  double below = 0;
  for (int t = 1; t < 256; ++t) {
    below += hist[size_t(t - 1)];
    const double above = total - below;
    if (below <= 0 || above <= 0) continue;
    double e = 0;
    for (int i = 0; i < 256; ++i) {
      if (hist[size_t(i)] <= 0) continue;
      const double p = hist[size_t(i)] / (i < t ? below : above);
      e -= p * std::log(p);
    }
    if (e > best) {
      best = e;
      level = t;
    }
  }
  return level;
}

}  // namespace

void TImageProc::ConvertToBWThreshold(int aThreshold) {
  if (!BeginDirect(AllowFormat(pf24RGB), FormatCaption("ConvertToBWThreshold %d", aThreshold)))
    return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const TRaster& src = *r;  // read only: a shared pixel block is not copied
    const int level = aThreshold == -1   ? AutoThresholdLevel(src)
                      : aThreshold == -2 ? EntropyLevel(src)
                                         : aThreshold;
    struct TRowProgress {
      TImageProc* proc;
      double step;
    } progress{this, 100 / (r->Height() + 0.5)};
    TRaster out;
    if (ThresholdTo1Bit(
            src, out, level,
            [](void* aCtx, int aY) {
              const auto* p = static_cast<TRowProgress*>(aCtx);
              p->proc->Progress(int((aY + 1) * p->step));
            },
            &progress)) {
      // The operations deliver top-down images.
      out.SetOrigin(orTOPLEFT);
      ReplaceImage(*r, std::move(out));
    }
  }
  EndDirect();
}

void TImageProc::ConvertToBWLocalThreshold(int aWinSize, TThreshMode aMode, int aOffset) {
  if (!BeginDirect(AllowFormat(pf24RGB), "ConvertToBWLocalThreshold")) return;
  TRaster* r = Raster();
  if (r->PixelFormat() == pf24RGB && !r->IsEmpty()) {
    const int w = r->Width(), h = r->Height();
    const TRaster& src = *r;  // read only: a shared pixel block is not copied
    TRaster out;
    if (out.Allocate(w, h, pf1g)) {
      for (int y = 0; y < h; ++y) std::memset(out.ScanLine(y), 0, out.Rowlen());
      const TWindow win = WindowOf(aWinSize, w, h);
      auto progress = [&](int y) { Progress(int(double(y) / h * 100)); };
      const int64_t area = int64_t(std::min(win.a + win.b + 1, h)) * std::min(win.a + win.b + 1, w);
      if (aMode != tmMedian && aMode != tmMeanMinMax && area < (int64_t(1) << 23)) {
        LocalMean(src, w, h, win, aOffset, out, progress);
      } else {
        std::vector<uint8_t> grey;
        GreyPlane(src, grey);
        switch (aMode) {
          case tmMedian:
            LocalMedian(grey, w, h, win, aOffset, out, progress);
            break;
          case tmMeanMinMax:
            LocalMidRange(grey, w, h, win, aOffset, out, progress);
            break;
          default:
            LocalMeanWide(grey, w, h, win, aOffset, out, progress);
            break;
        }
      }
      ReplaceImage(*r, std::move(out));
    }
  }
  EndDirect();
}
