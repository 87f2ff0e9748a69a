// Separable Gaussian blur in 16.16 fixed point, and speck removal on 1-bit
// images.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "proc/imageproc.h"

#ifdef QB_SIMD_X86
#include <immintrin.h>
#define QB_BLUR_AVX2 1
#endif

namespace {

// ---- blur ---------------------------------------------------------------------------

struct TKernel {
  int32_t w[101];  // w[k] = W[k] = W[-k]
  int half = 1;
};

TKernel MakeKernel(double aRadius) {
  double g[201];
  double sum = 0;
  for (int k = -100; k <= 100; ++k) {
    const double t = k / aRadius;
    g[k + 100] = std::exp(-(t * t) / 2);
    sum += g[k + 100];
  }
  int32_t w[201];
  for (int i = 0; i < 201; ++i) w[i] = int32_t(std::nearbyint(g[i] * 65536 / sum));
  TKernel kern;
  int h = 100;
  while (h > 1 && w[100 + h] == 0 && w[100 - h] == 0) --h;
  kern.half = h;
  // The weights come from a symmetric formula, so W[k] = W[-k] exactly.
  for (int k = 0; k <= 100; ++k) kern.w[k] = w[100 + k];
  return kern;
}

// out[j] = (32768 + W[0] c[j] + sum over k of W[k] (m_k[j] + p_k[j])) >> 16,
// where aTaps[h + k] points at the samples of offset k (values 0..255 held
// as 16-bit). The sum of the weights is within 101 of 65536, so the result
// never passes 255.
//
// While every weight fits 15 bits (W[0] <= 32767, any radius above about
// 0.8) each term is a 16-bit sample sum times a 16-bit weight, four terms
// a pass over the block's totals: loops the compiler turns into widening
// 16-bit vector multiplies on any processor.
// aAcc[j] += (m1[j] + p1[j]) w1 + (m2[j] + p2[j]) w2 + ... for one, two or
// four terms. The totals are never the samples, which the compiler is told
// so that it vectorises unchecked; kept out of line, so that it does not
// merge the calls of a block into one loop too wide to vectorise.
__attribute__((noinline)) void AddTerms4(int32_t* __restrict aAcc, const int16_t* __restrict m1,
                                         const int16_t* __restrict p1, const int16_t* __restrict m2,
                                         const int16_t* __restrict p2, const int16_t* __restrict m3,
                                         const int16_t* __restrict p3, const int16_t* __restrict m4,
                                         const int16_t* __restrict p4, const int16_t* w, int n) {
  const int16_t w1 = w[0], w2 = w[1], w3 = w[2], w4 = w[3];
  for (int j = 0; j < n; ++j)
    aAcc[j] += int32_t(int16_t(m1[j] + p1[j])) * w1 + int32_t(int16_t(m2[j] + p2[j])) * w2 +
               int32_t(int16_t(m3[j] + p3[j])) * w3 + int32_t(int16_t(m4[j] + p4[j])) * w4;
}

__attribute__((noinline)) void AddTerms2(int32_t* __restrict aAcc, const int16_t* __restrict m1,
                                         const int16_t* __restrict p1, const int16_t* __restrict m2,
                                         const int16_t* __restrict p2, const int16_t* w, int n) {
  const int16_t w1 = w[0], w2 = w[1];
  for (int j = 0; j < n; ++j)
    aAcc[j] += int32_t(int16_t(m1[j] + p1[j])) * w1 + int32_t(int16_t(m2[j] + p2[j])) * w2;
}

__attribute__((noinline)) void AddTerms1(int32_t* __restrict aAcc, const int16_t* __restrict m1,
                                         const int16_t* __restrict p1, const int16_t* w, int n) {
  const int16_t w1 = w[0];
  for (int j = 0; j < n; ++j) aAcc[j] += int32_t(int16_t(m1[j] + p1[j])) * w1;
}

template <class TOut>
void ConvolvePlain(const int16_t* const* aTaps, int aHalf, const int32_t* aW, int aFrom, int aCount,
                   TOut* aOut) {
  constexpr int kBlock = 256;
  if (aW[0] <= 32767) {
    int16_t w16[101];
    for (int k = 0; k <= aHalf; ++k) w16[k] = int16_t(aW[k]);
    int32_t acc[kBlock];
    const int16_t* m[100];
    const int16_t* p[100];
    for (int j0 = aFrom; j0 < aCount; j0 += kBlock) {
      const int n = std::min(kBlock, aCount - j0);
      const int16_t* c = aTaps[aHalf] + j0;
      const int16_t w0 = w16[0];
      for (int j = 0; j < n; ++j) acc[j] = 32768 + int32_t(c[j]) * w0;
      for (int k = 1; k <= aHalf; ++k) {
        m[k - 1] = aTaps[aHalf - k] + j0;
        p[k - 1] = aTaps[aHalf + k] + j0;
      }
      int t = 0;
      for (; t + 4 <= aHalf; t += 4)
        AddTerms4(acc, m[t], p[t], m[t + 1], p[t + 1], m[t + 2], p[t + 2], m[t + 3], p[t + 3],
                  w16 + 1 + t, n);
      if (t + 2 <= aHalf) {
        AddTerms2(acc, m[t], p[t], m[t + 1], p[t + 1], w16 + 1 + t, n);
        t += 2;
      }
      if (t < aHalf) AddTerms1(acc, m[t], p[t], w16 + 1 + t, n);
      for (int j = 0; j < n; ++j) aOut[j0 + j] = TOut(std::min(acc[j] >> 16, 255));
    }
    return;
  }
  int32_t acc[kBlock];
  for (int j0 = aFrom; j0 < aCount; j0 += kBlock) {
    const int n = std::min(kBlock, aCount - j0);
    const int16_t* c = aTaps[aHalf] + j0;
    for (int j = 0; j < n; ++j) acc[j] = 32768 + aW[0] * int32_t(c[j]);
    for (int k = 1; k <= aHalf; ++k) {
      const int16_t* m = aTaps[aHalf - k] + j0;
      const int16_t* p = aTaps[aHalf + k] + j0;
      const int32_t wk = aW[k];
      for (int j = 0; j < n; ++j) acc[j] += wk * (int32_t(m[j]) + int32_t(p[j]));
    }
    for (int j = 0; j < n; ++j) aOut[j0 + j] = TOut(std::min(acc[j] >> 16, 255));
  }
}

#ifdef QB_BLUR_AVX2
// The same sums with AVX2, 16 samples at a time: the terms c, m1 + p1,
// m2 + p2, ... are paired and multiplied by their weight pairs with
// vpmaddwd, which is exact while every weight fits in 15 bits (W[0] <=
// 32767, any radius above about 0.8). Integers throughout: the same result
// as the plain loop.
template <class TOut>
__attribute__((target("avx2"))) int ConvolveAvx2(const int16_t* const* aTaps, int aHalf,
                                                 const int32_t* aW, int aCount, TOut* aOut) {
  const int terms = aHalf + 1;
  __m256i wpair[52];
  for (int t = 0; t < terms; t += 2) {
    const int32_t wa = aW[t], wb = t + 1 < terms ? aW[t + 1] : 0;
    wpair[t / 2] = _mm256_set1_epi32(int32_t(uint32_t(wb) << 16 | uint32_t(wa & 0xFFFF)));
  }
  const __m256i round = _mm256_set1_epi32(32768);
  int j = 0;
  for (; j + 16 <= aCount; j += 16) {
    __m256i lo = round, hi = round;
    for (int t = 0; t < terms; t += 2) {
      __m256i a, b;
      if (t == 0) {
        a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aTaps[aHalf] + j));
      } else {
        a = _mm256_add_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aTaps[aHalf - t] + j)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aTaps[aHalf + t] + j)));
      }
      if (t + 1 < terms) {
        b = _mm256_add_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aTaps[aHalf - t - 1] + j)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aTaps[aHalf + t + 1] + j)));
      } else {
        b = _mm256_setzero_si256();
      }
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wpair[t / 2]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wpair[t / 2]));
    }
    // Both halves were split within 128-bit lanes, so packing them the same
    // way puts the 16 results back in order.
    const __m256i v = _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
    if constexpr (sizeof(TOut) == 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(aOut + j), v);
    } else {
      const __m128i bytes =
          _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(aOut + j), bytes);
    }
  }
  return j;
}

// The same with AVX-512BW, four vectors of 32 samples at a time: each pair
// of terms loads its tap pointers and weight pair once for all four. An odd
// count of terms gets a last term of weight 0 on the centre samples, so
// every group has two.
__attribute__((target("avx512f,avx512bw"))) inline __m512i Load32(const int16_t* p) {
  return _mm512_loadu_si512(p);
}

template <class TOut>
__attribute__((target("avx512f,avx512bw"))) inline void StoreAvx512(__m512i lo, __m512i hi,
                                                                    TOut* aOut) {
  const __m512i v = _mm512_packus_epi32(_mm512_maskz_srli_epi32(0xFFFF, lo, 16),
                                        _mm512_maskz_srli_epi32(0xFFFF, hi, 16));
  if constexpr (sizeof(TOut) == 2) {
    _mm512_storeu_si512(aOut, v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(aOut),
                        _mm512_maskz_cvtepi16_epi8(0xFFFFFFFFu, v));
  }
}

#define QB_CONVOLVE_NAME ConvolveAvx512
#define QB_CONVOLVE_TARGET "avx512f,avx512bw"
#define QB_CONVOLVE_VNNI false
#include "proc/blur_avx512.inc"
#undef QB_CONVOLVE_NAME
#undef QB_CONVOLVE_TARGET
#undef QB_CONVOLVE_VNNI
#define QB_CONVOLVE_NAME ConvolveAvx512Vnni
#define QB_CONVOLVE_TARGET "avx512f,avx512bw,avx512vnni"
#define QB_CONVOLVE_VNNI true
#include "proc/blur_avx512.inc"
#undef QB_CONVOLVE_NAME
#undef QB_CONVOLVE_TARGET
#undef QB_CONVOLVE_VNNI

#endif

// The variant of the sums for one blur, chosen from the active level. The
// vector ones want every weight in 15 bits.
enum class TConvolveVariant { Portable, Avx2, Avx512, Avx512Vnni };

TConvolveVariant ConvolveVariantFor(const TKernel& aKern) {
#ifdef QB_BLUR_AVX2
  if (aKern.w[0] <= 32767 && aKern.half <= 100) {
    if (SimdHasAvx512Vnni()) return TConvolveVariant::Avx512Vnni;
    if (SimdAtLeast(TSimdLevel::Avx512)) return TConvolveVariant::Avx512;
    if (SimdAtLeast(TSimdLevel::Avx2)) return TConvolveVariant::Avx2;
  }
#endif
  (void)aKern;
  return TConvolveVariant::Portable;
}

template <class TOut>
void Convolve(TConvolveVariant aVariant, const int16_t* const* aTaps, int aHalf, const int32_t* aW,
              int aCount, TOut* aOut) {
  int done = 0;
  switch (aVariant) {
#ifdef QB_BLUR_AVX2
    case TConvolveVariant::Avx512Vnni:
      done = ConvolveAvx512Vnni<TOut>(aTaps, aHalf, aW, aCount, aOut);
      break;
    case TConvolveVariant::Avx512:
      done = ConvolveAvx512<TOut>(aTaps, aHalf, aW, aCount, aOut);
      break;
    case TConvolveVariant::Avx2:
      done = ConvolveAvx2(aTaps, aHalf, aW, aCount, aOut);
      break;
#endif
    default:
      break;
  }
  ConvolvePlain(aTaps, aHalf, aW, done, aCount, aOut);
}

// Both passes in one walk down rows y0 .. y1 - 1 of the image, in place.
// The horizontal pass of a row (its samples beyond either end repeat the
// end pixel) goes into a ring of rows; the vertical pass of row y reads
// rows y - h .. y + h of the ring (clamped to the image) and writes row y,
// whose source rows below are still untouched. Each column gets the same
// figures as filtering all rows first and then each column on its own.
// aSource(r) is source row r: the image's own for the strip's rows, a
// copy taken beforehand for the rows above and below it, which other
// strips overwrite. aRowDone(y, rowsDone) follows each output row.
template <class TSource, class TRowDone>
void BlurStrip(TRaster& aImg, const TKernel& aKern, TConvolveVariant aVariant, int y0, int y1,
               TSource&& aSource, TRowDone&& aRowDone) {
  const int w = aImg.Width(), h = aImg.Height();
  const int d = aImg.PixelFormat() == pf24RGB ? 3 : 1;
  const int half = aKern.half;
  const int n = w * d;
  // Output rows go in batches over strips of columns, so the ring rows a
  // strip reads stay in the first-level cache for the whole batch.
  constexpr int kBatch = 8, kStrip = 512;
  const int ringRows = 2 * half + kBatch;
  std::vector<int16_t> padded((size_t(w) + 2 * size_t(half)) * size_t(d));
  std::vector<int16_t> ring(size_t(ringRows) * size_t(n));
  std::vector<const int16_t*> taps(static_cast<size_t>(2 * half + 1));
  std::vector<const int16_t*> rowTaps(taps.size() * kBatch);
  auto slot = [&](int r) { return ring.data() + size_t(r % ringRows) * size_t(n); };
  int rowsDone = std::max(0, y0 - half);  // rows through the horizontal pass
  auto horizontal = [&](int r) {
    const uint8_t* row = aSource(r);
    int16_t* mid = padded.data() + size_t(half) * size_t(d);
    for (int i = 0; i < n; ++i) mid[i] = row[i];
    for (int i = 0; i < half; ++i)
      for (int c = 0; c < d; ++c) {
        padded[size_t(i) * size_t(d) + size_t(c)] = row[c];
        mid[size_t(n) + size_t(i) * size_t(d) + size_t(c)] = row[n - d + c];
      }
    for (int k = -half; k <= half; ++k) taps[size_t(k + half)] = mid + ptrdiff_t(k) * d;
    Convolve(aVariant, taps.data(), half, aKern.w, n, slot(r));
  };
  for (int b0 = y0; b0 < y1; b0 += kBatch) {
    const int b1 = std::min(y1, b0 + kBatch);
    // Row b1 - 1 needs rows up to b1 - 1 + half; the oldest row still read
    // is b0 - half, so the ring of 2 half + kBatch rows holds them all, and
    // source rows not yet filtered lie below every row written so far.
    for (; rowsDone < h && rowsDone <= b1 - 1 + half; ++rowsDone) horizontal(rowsDone);
    // The ring rows each output row of the batch reads, found once (not per
    // strip: the ring index is a division).
    for (int y = b0; y < b1; ++y)
      for (int k = -half; k <= half; ++k)
        rowTaps[size_t(y - b0) * taps.size() + size_t(k + half)] =
            slot(std::clamp(y + k, 0, h - 1));
    for (int j0 = 0; j0 < n; j0 += kStrip) {
      const int len = std::min(kStrip, n - j0);
      for (int y = b0; y < b1; ++y) {
        const int16_t* const* rt = rowTaps.data() + size_t(y - b0) * taps.size();
        for (size_t k = 0; k < taps.size(); ++k) taps[k] = rt[k] + j0;
        Convolve(aVariant, taps.data(), half, aKern.w, len, aImg.ScanLine(y) + j0);
      }
    }
    for (int y = b0; y < b1; ++y) aRowDone(y, rowsDone);
  }
}

// The whole image: one strip on a budget of one or a small image, else
// strips of rows side by side, each with its own ring and a copy of the
// source rows within the kernel's reach above and below it, taken before
// any strip writes. aRowDone(y, rowsDone) is told on the calling thread.
template <class TRowDone>
void BlurRaster(TRaster& aImg, const TKernel& aKern, TRowDone&& aRowDone) {
  const int h = aImg.Height();
  const int half = aKern.half;
  const size_t n = size_t(aImg.Width()) * (aImg.PixelFormat() == pf24RGB ? 3 : 1);
  const TConvolveVariant variant = ConvolveVariantFor(aKern);
  // A strip filters up to 2 half rows beyond its own horizontally: strips
  // of at least 8 half rows keep that under a quarter.
  const int budget = ThreadBudget();
  const int minRows = std::max({RowGrain(n), 8 * half, 16});
  int strips = budget <= 1 ? 1 : std::max(1, h / minRows);
  if (strips > budget) strips = std::min(strips / budget, 3) * budget;
  if (strips == 1) {
    BlurStrip(
        aImg, aKern, variant, 0, h, [&](int r) { return std::as_const(aImg).ScanLine(r); },
        aRowDone);
    return;
  }
  auto start = [&](int s) { return int(int64_t(h) * s / strips); };
  // Strip s keeps rows start(s) - half .. start(s) - 1 and start(s + 1) ..
  // start(s + 1) + half - 1 (those inside the image), in that order.
  std::vector<std::vector<uint8_t>> copies(static_cast<size_t>(strips));
  auto outside = [&](int s, auto&& aRow) {  // aRow(r, index in the copy)
    int i = 0;
    for (int r = std::max(0, start(s) - half); r < start(s); ++r) aRow(r, i++);
    for (int r = start(s + 1); r < std::min(h, start(s + 1) + half); ++r) aRow(r, i++);
    return i;
  };
  ParallelFor(0, strips, 1, [&](int s0, int s1) {
    for (int s = s0; s < s1; ++s) {
      copies[size_t(s)].resize(size_t(outside(s, [](int, int) {})) * n);
      outside(s, [&](int r, int i) {
        std::memcpy(copies[size_t(s)].data() + size_t(i) * n, std::as_const(aImg).ScanLine(r), n);
      });
    }
  });
  // A shared image takes its own block here, where the whole pool can copy
  // it, not in the first strip to write while the others wait for it.
  aImg.ScanLine(0);
  ParallelFor(
      0, strips, 1,
      [&](int s0, int s1) {
        for (int s = s0; s < s1; ++s) {
          const int y0 = start(s), y1 = start(s + 1);
          const int above = std::max(0, y0 - half);
          const uint8_t* copy = copies[size_t(s)].data();
          BlurStrip(
              aImg, aKern, variant, y0, y1,
              [&](int r) -> const uint8_t* {
                if (r >= y0 && r < y1) return std::as_const(aImg).ScanLine(r);
                const int i = r < y0 ? r - above : (y0 - above) + (r - y1);
                return copy + size_t(i) * n;
              },
              [](int, int) {});
        }
      },
      [&](int aDone) {
        const int rows = start(aDone);
        aRowDone(rows - 1, std::min(h, rows + half));
      });
}

// ---- speck removal -----------------------------------------------------------------------
// The rule, as a table over the 8 neighbours of a pixel (bit 0 north-west,
// 1 north, 2 north-east, 3 west, 4 east, 5 south-west, 6 south, 7
// south-east; a bit is set where the neighbour has the core's colour):
//  - no neighbour of the core's colour: an isolated speck, the core flips;
//  - exactly one, in direction d: the core flips when that neighbour in
//    turn has no other neighbour of their colour (a two-pixel speck, both
//    flip in the same pass);
//  - otherwise the core stays. Line ends, lines, corners and edges all
//    have a partner with more company, so they stay.
// Pixels outside the image count as white. Both colours are treated alike.
constexpr uint8_t ReverseBits(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r | (((v >> i) & 1) << (7 - i)));
  return r;
}
struct TReverse {
  uint8_t t[256];
  constexpr TReverse() : t() {
    for (int i = 0; i < 256; ++i) t[i] = ReverseBits(uint8_t(i));
  }
};
constexpr TReverse kReverse;

// Black mask of a 1-bit image in 64-pixel words (pixel x is bit x mod 64 of
// word x div 64), with a white border word around every row and a white
// row above and below.
class TBlackMask {
 public:
  TBlackMask(int aWidth, int aHeight)
      : fW(aWidth),
        fH(aHeight),
        fWords((aWidth + 63) / 64),
        fStride(size_t(fWords) + 2),
        fBits(fStride * (size_t(aHeight) + 2), 0) {}
  uint64_t* Row(int y) { return fBits.data() + size_t(y + 1) * fStride + 1; }
  const uint64_t* Row(int y) const { return fBits.data() + size_t(y + 1) * fStride + 1; }
  uint64_t ValidMask(int aWord) const {
    const int rest = fW - aWord * 64;
    return rest >= 64 ? ~uint64_t(0) : (uint64_t(1) << rest) - 1;
  }
  int Words() const { return fWords; }
  int fW, fH;

 private:
  int fWords;
  size_t fStride;
  std::vector<uint64_t> fBits;
};

// Which words (64 pixels of a row) a pass must look at. A pixel's verdict
// depends only on the pixels within two of it (its partner's neighbours),
// so after a pass only words within two rows and one word of a flipped
// pixel can change their verdict; every other word was already clean and
// stays so. The first pass looks at everything.
class TDirtyWords {
 public:
  TDirtyWords(int aWords, int aHeight)
      : fStride(size_t(aWords) + 2), fFlags((size_t(aHeight) + 4) * fStride, 1) {}
  bool Dirty(int y, int i) const { return fFlags[size_t(y + 2) * fStride + size_t(i + 1)] != 0; }
  bool RowDirty(int y) const {
    const uint8_t* f = &fFlags[size_t(y + 2) * fStride];
    return std::find(f, f + fStride, uint8_t(1)) != f + fStride;
  }
  void Clear() { std::fill(fFlags.begin(), fFlags.end(), uint8_t(0)); }
  void MarkAround(int y, int i) {
    for (int r = y - 2; r <= y + 2; ++r) {
      uint8_t* f = &fFlags[size_t(r + 2) * fStride + size_t(i)];
      f[0] = f[1] = f[2] = 1;
    }
  }

 private:
  size_t fStride;
  std::vector<uint8_t> fFlags;
};

// The eight neighbours of the 64 pixels of word i of a row, as bit masks in
// the order of the rule (north-west, north, north-east, west, east,
// south-west, south, south-east), from the rows above, at and below.
inline void Neighbours(const uint64_t* up, const uint64_t* cu, const uint64_t* dn, int i,
                       uint64_t n[8]) {
  n[0] = (up[i] << 1) | (up[i - 1] >> 63);
  n[1] = up[i];
  n[2] = (up[i] >> 1) | (up[i + 1] << 63);
  n[3] = (cu[i] << 1) | (cu[i - 1] >> 63);
  n[4] = (cu[i] >> 1) | (cu[i + 1] << 63);
  n[5] = (dn[i] << 1) | (dn[i - 1] >> 63);
  n[6] = dn[i];
  n[7] = (dn[i] >> 1) | (dn[i + 1] << 63);
}

// Per pixel of a word: no neighbour of its own colour (aNone), exactly one
// (aOne).
inline void SameColourCounts(uint64_t aCore, const uint64_t n[8], uint64_t& aNone, uint64_t& aOne) {
  uint64_t one = 0, two = 0;
  for (int k = 0; k < 8; ++k) {
    const uint64_t same = ~(n[k] ^ aCore);
    two |= one & same;
    one |= same;
  }
  aNone = ~one;
  aOne = one & ~two;
}

// One pass; returns the number of pixels flipped. Word-parallel: first the
// pixels with exactly one neighbour of their colour (E) in the words that
// may have changed, then the flips: no such neighbour, or exactly one whose
// own E bit is set (that neighbour's only partner is then the core). E is 0
// outside the image, so a partner there never counts. All flips of a pass
// are decided on the picture before it.
//
// Since no decision of a pass reads a flip of the same pass, both planes
// go in strips of rows side by side: the E plane first (each strip writes
// its own rows), then the decisions (each strip lists its own flips, and
// the lists are joined in row order), then the flips are made on the
// calling thread. aRowDone(y) is told on the calling thread.
template <class TRowDone>
size_t SpeckPass(TBlackMask& aMask, TBlackMask& aOne, TDirtyWords& aDirty,
                 std::vector<std::vector<std::pair<size_t, uint64_t>>>& aFlips,
                 TRowDone&& aRowDone) {
  const int nw = aMask.Words(), h = aMask.fH;
  // Strips of at least 64 KiB of mask words and one to three per thread.
  const int budget = ThreadBudget();
  int strips = budget <= 1 ? 1 : std::max(1, h / RowGrain(size_t(nw) * 8));
  if (strips > budget) strips = std::min(strips / budget, 3) * budget;
  auto start = [&](int s) { return int(int64_t(h) * s / strips); };
  ParallelFor(0, h, RowGrain(size_t(nw) * 8), [&](int y0, int y1) {
    uint64_t n[8];
    for (int y = y0; y < y1; ++y) {
      if (!aDirty.RowDirty(y)) continue;
      const uint64_t* up = aMask.Row(y - 1);
      const uint64_t* cu = aMask.Row(y);
      const uint64_t* dn = aMask.Row(y + 1);
      uint64_t* one = aOne.Row(y);
      for (int i = 0; i < nw; ++i) {
        if (!aDirty.Dirty(y, i)) continue;
        Neighbours(up, cu, dn, i, n);
        uint64_t none, exact;
        SameColourCounts(cu[i], n, none, exact);
        one[i] = exact & aMask.ValidMask(i);
      }
    }
  });
  aFlips.resize(size_t(strips));
  auto decide = [&](int s, auto&& aOnRow) {
    std::vector<std::pair<size_t, uint64_t>>& flips = aFlips[size_t(s)];
    flips.clear();
    uint64_t n[8], e[8];
    for (int y = start(s); y < start(s + 1); ++y) {
      if (aDirty.RowDirty(y)) {
        const uint64_t* up = aMask.Row(y - 1);
        const uint64_t* cu = aMask.Row(y);
        const uint64_t* dn = aMask.Row(y + 1);
        for (int i = 0; i < nw; ++i) {
          if (!aDirty.Dirty(y, i)) continue;
          Neighbours(up, cu, dn, i, n);
          Neighbours(aOne.Row(y - 1), aOne.Row(y), aOne.Row(y + 1), i, e);
          uint64_t none, exact;
          SameColourCounts(cu[i], n, none, exact);
          uint64_t pair = 0;
          for (int k = 0; k < 8; ++k) pair |= ~(n[k] ^ cu[i]) & e[k];
          const uint64_t flip = (none | (exact & pair)) & aMask.ValidMask(i);
          if (flip) flips.emplace_back(size_t(y) * size_t(nw) + size_t(i), flip);
        }
      }
      aOnRow(y);
    }
  };
  if (strips == 1) {
    decide(0, aRowDone);
  } else {
    ParallelFor(
        0, strips, 1,
        [&](int s0, int s1) {
          for (int s = s0; s < s1; ++s) decide(s, [](int) {});
        },
        [&](int aDone) { aRowDone(start(aDone) - 1); });
  }
  aDirty.Clear();
  size_t count = 0;
  for (int s = 0; s < strips; ++s)
    for (const auto& [at, bits] : aFlips[size_t(s)]) {
      count += size_t(std::popcount(bits));
      const int y = int(at / size_t(nw)), i = int(at % size_t(nw));
      aMask.Row(y)[i] ^= bits;
      aDirty.MarkAround(y, i);
    }
  return count;
}

// Rows go side by side: each row of the mask comes from its own row of
// the image and back.
void LoadMask(const TRaster& aImg, TBlackMask& aMask, bool aInvert) {
  const int bytes = (aImg.Width() + 7) / 8;
  ParallelFor(0, aImg.Height(), RowGrain(size_t(bytes)), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* src = aImg.ScanLine(y);
      uint64_t* dst = aMask.Row(y);
      for (int i = 0; i < aMask.Words(); ++i) {
        uint64_t word = 0;
        for (int b = 0; b < 8; ++b) {
          const int at = i * 8 + b;
          if (at >= bytes) break;
          const uint8_t black = uint8_t(aInvert ? src[at] : ~src[at]);
          word |= uint64_t(kReverse.t[black]) << (8 * b);
        }
        dst[i] = word & aMask.ValidMask(i);
      }
    }
  });
}

void StoreMask(const TBlackMask& aMask, TRaster& aImg, bool aInvert) {
  const int w = aImg.Width();
  const int bytes = (w + 7) / 8;
  ParallelFor(0, aImg.Height(), RowGrain(size_t(bytes)), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      uint8_t* dst = aImg.ScanLine(y);
      const uint64_t* src = aMask.Row(y);
      for (int at = 0; at < bytes; ++at) {
        const uint8_t black = kReverse.t[uint8_t(src[at / 8] >> (8 * (at % 8)))];
        uint8_t v = uint8_t(aInvert ? black : ~black);
        if (at == bytes - 1 && (w & 7)) {  // keep the padding bits as they were
          const uint8_t used = uint8_t(0xFF << (8 - (w & 7)));
          v = uint8_t((v & used) | (dst[at] & ~used));
        }
        dst[at] = v;
      }
    }
  });
}

}  // namespace

void TImageProc::Blur(double aRadius) {
  if (!BeginImageProcessing(AllowFormat(pf8g) | AllowFormat(pf24RGB),
                            FormatCaption("Blur %f", aRadius)))
    return;
  TRaster* r = Raster();
  const TPixelFormat f = r->PixelFormat();
  if (aRadius > 0 && !r->IsEmpty() && (f == pf8g || f == pf24RGB)) {
    const TKernel kern = MakeKernel(aRadius);
    const int w = r->Width(), h = r->Height();
    const double total = double(h) + w;
    // The figures of rows then columns: rows through the first pass count
    // as rows, rows through the second as the columns they stand for.
    BlurRaster(*r, kern, [&](int y, int rowsDone) {
      const int64_t cols = int64_t(y + 1) * w / h;
      Progress(int((rowsDone - 1 + std::max<int64_t>(0, cols - 1)) * 100 / total));
    });
  }
  EndImageProcessing();
}

void TImageProc::RemoveNoise(int aIterations, bool aInvert) {
  if (!BeginImageProcessing(AllowFormat(pf1g), FormatCaption("RemoveNoise %d", aIterations)))
    return;
  TRaster* r = Raster();
  if (aIterations > 0 && !r->IsEmpty() && r->PixelFormat() == pf1g) {
    TBlackMask mask(r->Width(), r->Height());
    // Inverting before and after the filter: the rule treats both colours
    // alike, so this changes only which colour the image border counts as.
    LoadMask(*r, mask, aInvert);
    std::vector<std::vector<std::pair<size_t, uint64_t>>> flips;
    TBlackMask one(r->Width(), r->Height());  // its border words stay 0
    TDirtyWords dirty(mask.Words(), r->Height());
    const double rows = double(aIterations) * r->Height();
    for (int it = 0; it < aIterations; ++it) {
      const size_t changed = SpeckPass(mask, one, dirty, flips, [&](int y) {
        Progress(int((double(it) * r->Height() + y + 1) * 100 / rows));
      });
      if (changed == 0) break;  // a pass that changes nothing ends the work
    }
    StoreMask(mask, *r, aInvert);
  }
  EndImageProcessing();
}
