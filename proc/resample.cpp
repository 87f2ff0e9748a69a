// The separable resampler: per-axis fixed-point weights, the two passes
// (horizontal and vertical, the cheaper one first) split over the thread
// budget, and the geometry texts.
#include "proc/resample.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "proc/imageproc.h"

namespace {

constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// ---- filters ---------------------------------------------------------------------------

double Radius(TResampleFilter aFilter) {
  switch (aFilter) {
    case rfTriangle:
      return 1;
    case rfBicubic:
      return 2;
    case rfLanczos3:
      return 3;
    default:
      return 0.5;
  }
}

double Kernel(TResampleFilter aFilter, double aX) {
  const double x = std::fabs(aX);
  switch (aFilter) {
    case rfTriangle:
      return x < 1 ? 1 - x : 0;
    case rfBicubic:  // Catmull-Rom
      if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
      if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
      return 0;
    case rfLanczos3: {
      if (x == 0) return 1;
      if (x >= 3) return 0;
      const double px = M_PI * x;
      return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
    }
    default:
      return 0;
  }
}

// The weights of one axis: for each target pixel Taps weights from source
// pixel First onward (zeros where its own span is narrower).
struct TAxis {
  bool Identity = false;
  int Taps = 1;
  std::vector<int32_t> First;
  std::vector<int32_t> Weights;
};

void BuildAxis(int aSrc, int aDst, TResampleFilter aFilter, TAxis& aAxis) {
  aAxis.Identity = aSrc == aDst;
  if (aAxis.Identity) return;
  const TResampleFilter filter = aFilter == rfAuto ? (aDst < aSrc ? rfBox : rfLanczos3) : aFilter;
  const double widen = std::max(1.0, double(aSrc) / aDst);
  const double reach = Radius(filter) * widen;
  std::vector<int32_t> first(static_cast<size_t>(aDst));
  std::vector<std::vector<int32_t>> spans(static_cast<size_t>(aDst));
  std::vector<double> bucket;
  std::vector<int32_t> q;
  int taps = 1;
  for (int i = 0; i < aDst; ++i) {
    const double c = (i + 0.5) * aSrc / aDst;
    const long lo = long(std::floor(c - reach)) - 1, hi = long(std::ceil(c + reach)) + 1;
    const int jlo = int(std::clamp(lo, 0L, long(aSrc - 1)));
    const int jhi = int(std::clamp(hi, 0L, long(aSrc - 1)));
    bucket.assign(size_t(jhi - jlo + 1), 0.0);
    for (long j = lo; j <= hi; ++j) {
      double w;
      if (filter == rfBox) {
        const double a = std::max(double(j), c - widen / 2),
                     b = std::min(double(j + 1), c + widen / 2);
        w = b > a ? (b - a) / widen : 0;
      } else {
        w = Kernel(filter, (double(j) + 0.5 - c) / widen);
      }
      bucket[size_t(std::clamp(j, long(jlo), long(jhi)) - jlo)] += w;
    }
    double sum = 0;
    for (double w : bucket) sum += w;
    q.assign(bucket.size(), 0);
    if (sum > 0) {
      for (size_t k = 0; k < bucket.size(); ++k)
        q[k] = int32_t(std::floor(bucket[k] / sum * kWeightOne + 0.5));
    } else {  // cannot happen with these kernels; the nearest pixel then
      q[size_t(std::clamp(int(c), jlo, jhi) - jlo)] = kWeightOne;
    }
    int32_t total = 0;
    size_t largest = 0;
    for (size_t k = 0; k < q.size(); ++k) {
      total += q[k];
      if (q[k] > q[largest]) largest = k;
    }
    q[largest] += kWeightOne - total;
    size_t k0 = 0, k1 = q.size() - 1;
    while (k0 < k1 && q[k0] == 0) ++k0;
    while (k1 > k0 && q[k1] == 0) --k1;
    first[size_t(i)] = jlo + int(k0);
    spans[size_t(i)].assign(q.begin() + long(k0), q.begin() + long(k1) + 1);
    taps = std::max(taps, int(k1 - k0 + 1));
  }
  // Every target pixel gets the same count of weights, placed so that the
  // window stays inside the source.
  aAxis.Taps = taps;
  aAxis.First.resize(size_t(aDst));
  aAxis.Weights.assign(size_t(aDst) * size_t(taps), 0);
  for (int i = 0; i < aDst; ++i) {
    const int start = std::min(first[size_t(i)], aSrc - taps);
    aAxis.First[size_t(i)] = start;
    const std::vector<int32_t>& s = spans[size_t(i)];
    std::copy(s.begin(), s.end(),
              aAxis.Weights.begin() + long(size_t(i) * size_t(taps)) + (first[size_t(i)] - start));
  }
}

// ---- the passes --------------------------------------------------------------------------

template <class TOut>
QB_ALWAYS_INLINE TOut Narrow(int32_t aValue) {
  if constexpr (sizeof(TOut) == 1)
    return TOut(aValue < 0 ? 0 : aValue > 255 ? 255 : aValue);
  else
    return TOut(aValue < -32768 ? -32768 : aValue > 32767 ? 32767 : aValue);
}

// One row across: target pixel x of C channels from the taps of source
// pixels starting at aFirst[x]; kTaps > 0 fixes their count at compile
// time (0: aTaps). Run through RunLoop.
template <int C, class TIn, class TOut, int kShift, int kTaps>
struct THorizontalRow {
  QB_ALWAYS_INLINE static void Run(const TIn* aIn, TOut* aOut, const int32_t* aFirst,
                                   const int32_t* aWeights, int aTaps, int aCount) {
    const int taps = kTaps > 0 ? kTaps : aTaps;
    for (int x = 0; x < aCount; ++x) {
      const TIn* p = aIn + size_t(aFirst[x]) * C;
      const int32_t* w = aWeights + size_t(x) * size_t(taps);
      int32_t acc[C];
      for (int c = 0; c < C; ++c) acc[c] = 1 << (kShift - 1);
      for (int k = 0; k < taps; ++k)
        for (int c = 0; c < C; ++c) acc[c] += w[k] * int32_t(p[k * C + c]);
      for (int c = 0; c < C; ++c) aOut[size_t(x) * C + c] = Narrow<TOut>(acc[c] >> kShift);
    }
  }
};

template <class TIn, class TOut>
using THorizontalFn = void (*)(const TIn*, TOut*, const int32_t*, const int32_t*, int, int);

template <int C, class TIn, class TOut, int kShift, int kTaps>
void HorizontalRow(const TIn* aIn, TOut* aOut, const int32_t* aFirst, const int32_t* aWeights,
                   int aTaps, int aCount) {
  RunLoop<THorizontalRow<C, TIn, TOut, kShift, kTaps>>(aIn, aOut, aFirst, aWeights, aTaps, aCount);
}

// The row function for aTaps: unrolled up to eight taps.
template <int C, class TIn, class TOut, int kShift>
THorizontalFn<TIn, TOut> HorizontalFor(int aTaps) {
  switch (aTaps) {
    case 1:
      return HorizontalRow<C, TIn, TOut, kShift, 1>;
    case 2:
      return HorizontalRow<C, TIn, TOut, kShift, 2>;
    case 3:
      return HorizontalRow<C, TIn, TOut, kShift, 3>;
    case 4:
      return HorizontalRow<C, TIn, TOut, kShift, 4>;
    case 5:
      return HorizontalRow<C, TIn, TOut, kShift, 5>;
    case 6:
      return HorizontalRow<C, TIn, TOut, kShift, 6>;
    case 7:
      return HorizontalRow<C, TIn, TOut, kShift, 7>;
    case 8:
      return HorizontalRow<C, TIn, TOut, kShift, 8>;
    default:
      return HorizontalRow<C, TIn, TOut, kShift, 0>;
  }
}

// One row down: samples aX0 .. aX0 + aCount - 1 of the target row from the
// Taps source rows aRows, through the accumulators aAcc. Run through RunLoop.
template <class TIn, class TOut, int kShift>
struct TVerticalRow {
  QB_ALWAYS_INLINE static void Run(const TIn* const* aRows, const int32_t* aWeights, int aTaps,
                                   TOut* aOut, int32_t* aAcc, int aX0, int aCount) {
    for (int x = 0; x < aCount; ++x) aAcc[x] = 1 << (kShift - 1);
    for (int k = 0; k < aTaps; ++k) {
      const TIn* r = aRows[k] + aX0;
      const int32_t w = aWeights[k];
      for (int x = 0; x < aCount; ++x) aAcc[x] += w * int32_t(r[x]);
    }
    TOut* out = aOut + aX0;
    for (int x = 0; x < aCount; ++x) out[x] = Narrow<TOut>(aAcc[x] >> kShift);
  }
};

constexpr int kChunk = 2048;  // accumulators that stay in the first-level cache

// Target row y of aAxis from its source rows aRows, aSamples samples wide.
template <class TIn, class TOut, int kShift>
void VerticalRow(const TIn* const* aRows, const TAxis& aAxis, int aY, TOut* aOut, int32_t* aAcc,
                 int aSamples) {
  const int32_t* w = aAxis.Weights.data() + size_t(aY) * size_t(aAxis.Taps);
  for (int x0 = 0; x0 < aSamples; x0 += kChunk)
    RunLoop<TVerticalRow<TIn, TOut, kShift>>(aRows, w, aAxis.Taps, aOut, aAcc, x0,
                                             std::min(kChunk, aSamples - x0));
}

// Rows of a raster: the first row and the distance in bytes to the next
// (negative for bottom-up rows).
template <class T>
struct TRows {
  T* Base = nullptr;
  ptrdiff_t Stride = 0;
  T* operator()(int aY) const { return Base + aY * Stride; }
};

// Target rows in ranges over the thread budget; at least a few dozen rows
// each, since a range of a two-pass resample redoes the first pass of the
// rows it shares with its neighbours.
int TargetGrain(int aRows, size_t aRowBytes) {
  const int perThread = (aRows + 2 * ThreadBudget() - 1) / (2 * ThreadBudget());
  return std::max({RowGrain(aRowBytes), std::min(perThread, 32), 1});
}

template <int C>
void ResamplePlane(const TRaster& aSrc, TRaster& aDst, const TAxis& aX, const TAxis& aY) {
  const int sw = aSrc.Width(), sh = aSrc.Height(), dw = aDst.Width(), dh = aDst.Height();
  const TRows<const uint8_t> src{aSrc.ScanLine(0), aSrc.RowStride()};
  // (The non-const ScanLine gives the target a block of its own first.)
  const TRows<uint8_t> dst{aDst.ScanLine(0), aDst.RowStride()};
  const int dstSamples = dw * C, srcSamples = sw * C;
  if (aX.Identity && aY.Identity) {
    for (int y = 0; y < dh; ++y) std::memcpy(dst(y), src(y), size_t(dstSamples));
    return;
  }
  if (aY.Identity) {
    const auto row = HorizontalFor<C, uint8_t, uint8_t, kWeightBits>(aX.Taps);
    ParallelFor(0, dh, RowGrain(size_t(dstSamples)), [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        row(src(y), dst(y), aX.First.data(), aX.Weights.data(), aX.Taps, dw);
    });
    return;
  }
  if (aX.Identity) {
    ParallelFor(0, dh, RowGrain(size_t(dstSamples)), [&](int y0, int y1) {
      std::vector<const uint8_t*> rows(size_t(aY.Taps));
      std::vector<int32_t> acc(size_t(std::min(dstSamples, kChunk)));
      for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < aY.Taps; ++k) rows[size_t(k)] = src(aY.First[size_t(y)] + k);
        VerticalRow<uint8_t, uint8_t, kWeightBits>(rows.data(), aY, y, dst(y), acc.data(),
                                                   dstSamples);
      }
    });
    return;
  }
  // A tap across costs about four down: those rows gather their pixels,
  // the rows down run whole vectors.
  const uint64_t tx = 4 * uint64_t(aX.Taps), ty = uint64_t(aY.Taps);
  const uint64_t across = uint64_t(sh) * dw * tx + uint64_t(dh) * dw * ty;
  const uint64_t down = uint64_t(dh) * sw * ty + uint64_t(dh) * dw * tx;
  // Between the passes: six fractional bits in 16 bits, kept for a few rows
  // at a time.
  if (across <= down) {
    // Across first: each range keeps the rows it made in a ring (row j in
    // slot j % size, remade when the slot holds another row).
    const auto row = HorizontalFor<C, uint8_t, int16_t, 8>(aX.Taps);
    ParallelFor(0, dh, TargetGrain(dh, size_t(dstSamples)), [&](int y0, int y1) {
      const int ring = 2 * aY.Taps + 2;
      std::vector<int16_t> mid(size_t(ring) * size_t(dstSamples));
      std::vector<int> held(size_t(ring), -1);
      std::vector<const int16_t*> rows(size_t(aY.Taps));
      std::vector<int32_t> acc(size_t(std::min(dstSamples, kChunk)));
      for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < aY.Taps; ++k) {
          const int j = aY.First[size_t(y)] + k, slot = j % ring;
          int16_t* m = mid.data() + size_t(slot) * size_t(dstSamples);
          if (held[size_t(slot)] != j) {
            row(src(j), m, aX.First.data(), aX.Weights.data(), aX.Taps, dw);
            held[size_t(slot)] = j;
          }
          rows[size_t(k)] = m;
        }
        VerticalRow<int16_t, uint8_t, 20>(rows.data(), aY, y, dst(y), acc.data(), dstSamples);
      }
    });
  } else {
    // Down first: one row between the passes.
    const auto row = HorizontalFor<C, int16_t, uint8_t, 20>(aX.Taps);
    ParallelFor(0, dh, RowGrain(size_t(srcSamples) * 2), [&](int y0, int y1) {
      std::vector<int16_t> mid(static_cast<size_t>(srcSamples));
      std::vector<const uint8_t*> rows(size_t(aY.Taps));
      std::vector<int32_t> acc(size_t(std::min(srcSamples, kChunk)));
      for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < aY.Taps; ++k) rows[size_t(k)] = src(aY.First[size_t(y)] + k);
        VerticalRow<uint8_t, int16_t, 8>(rows.data(), aY, y, mid.data(), acc.data(), srcSamples);
        row(mid.data(), dst(y), aX.First.data(), aX.Weights.data(), aX.Taps, dw);
      }
    });
  }
}

std::string SizeText(int aWidth, int aHeight) {
  return std::to_string(aWidth) + " x " + std::to_string(aHeight);
}

}  // namespace

// ---- filters by name ---------------------------------------------------------------------

namespace {
struct TFilterName {
  const char* Name;
  TResampleFilter Filter;
};
constexpr TFilterName kFilterNames[] = {
    {"auto", rfAuto},         {"box", rfBox},  {"triangle", rfTriangle}, {"bicubic", rfBicubic},
    {"lanczos3", rfLanczos3}, {"area", rfBox}, {"bilinear", rfTriangle}, {"catmull-rom", rfBicubic},
    {"lanczos", rfLanczos3},
};
}  // namespace

bool ParseResampleFilter(const std::string& aName, TResampleFilter& aFilter) {
  for (const TFilterName& f : kFilterNames)
    if (aName == f.Name) {
      aFilter = f.Filter;
      return true;
    }
  return false;
}

const char* ResampleFilterName(TResampleFilter aFilter) {
  for (const TFilterName& f : kFilterNames)
    if (f.Filter == aFilter) return f.Name;
  return "?";
}

const char* ResampleFilterList() { return "auto, box, triangle, bicubic or lanczos3"; }

// ---- the resampler -----------------------------------------------------------------------

std::string CheckResampleSize(int aWidth, int aHeight, uint64_t aMaxPixels) {
  if (aWidth < 1 || aHeight < 1 || aWidth > kMaxResampleSize || aHeight > kMaxResampleSize)
    return "the size " + SizeText(aWidth, aHeight) + " is outside 1.." +
           std::to_string(kMaxResampleSize) + " for a side";
  const uint64_t pixels = uint64_t(aWidth) * uint64_t(aHeight);
  if (aMaxPixels > 0 && pixels > aMaxPixels)
    return "the size " + SizeText(aWidth, aHeight) + " = " + std::to_string(pixels) +
           " pixels is more than the picture-size limit of " + std::to_string(aMaxPixels);
  return "";
}

bool ResampleRaster(const TRaster& aSrc, TRaster& aDst, int aWidth, int aHeight,
                    TResampleFilter aFilter, std::string& aError, uint64_t aMaxPixels) {
  if (aSrc.IsEmpty()) {
    aError = "there is no picture to resize";
    return false;
  }
  if (std::string why = CheckResampleSize(aWidth, aHeight, aMaxPixels); !why.empty()) {
    aError = why;
    return false;
  }
  const std::string noMemory = "not enough memory to resize to " + SizeText(aWidth, aHeight);
  try {
    const TPixelFormat from = aSrc.PixelFormat();
    const TRaster* src = &aSrc;
    TRaster converted;
    if (from != pf8g && from != pf24RGB && from != pf32RGB) {
      const TPixelFormat to = from == pf1g || from == pf16g || from == pf32f ? pf8g : pf24RGB;
      if (!ConvertRaster(aSrc, converted, to)) {
        aError = noMemory;
        return false;
      }
      src = &converted;
    }
    TAxis ax, ay;
    BuildAxis(src->Width(), aWidth, aFilter, ax);
    BuildAxis(src->Height(), aHeight, aFilter, ay);
    TRaster out;
    if (!out.Allocate(aWidth, aHeight, src->PixelFormat())) {
      aError = noMemory;
      return false;
    }
    switch (src->PixelFormat()) {
      case pf8g:
        ResamplePlane<1>(*src, out, ax, ay);
        break;
      case pf32RGB:
        ResamplePlane<4>(*src, out, ax, ay);
        break;
      default:
        ResamplePlane<3>(*src, out, ax, ay);
        break;
    }
    if (const TRaster* alpha = aSrc.AlphaChannelOrNull()) {
      TRaster a;
      if (!a.Allocate(aWidth, aHeight, pf8g)) {
        aError = noMemory;
        return false;
      }
      ResamplePlane<1>(*alpha, a, ax, ay);
      out.SetAlphaChannel(a);  // (sets Full from the pixels)
      if (!out.HasAlphaChannel()) {
        aError = noMemory;
        return false;
      }
    }
    aDst = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    aError = noMemory;
    return false;
  }
}

// ---- geometry ------------------------------------------------------------------------------

namespace {

constexpr const char* kGeometryForms =
    "expected W, Wx, xH, WxH (fit inside), WxH! (exact), P% or P%xQ%, optionally followed by > "
    "(only shrink) or < (only enlarge)";

// A side: "" (not given), "640", or "50%". False with aWhy on a bad figure.
bool ParseSide(const std::string& aText, const char* aSide, double& aValue, bool& aPercent,
               std::string& aWhy) {
  aPercent = !aText.empty() && aText.back() == '%';
  const std::string digits = aPercent ? aText.substr(0, aText.size() - 1) : aText;
  if (aText.empty()) {
    aValue = 0;
    return true;
  }
  if (digits.empty() ||
      !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
    aWhy = kGeometryForms;
    return false;
  }
  char* end = nullptr;
  if (aPercent) {
    const double v = std::strtod(digits.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 100000) {
      aWhy = std::string("the ") + aSide + " percent must be a number above 0 up to 100000, not '" +
             digits + "'";
      return false;
    }
    aValue = v;
    return true;
  }
  for (char ch : digits)
    if (!std::isdigit(static_cast<unsigned char>(ch))) {
      aWhy = kGeometryForms;
      return false;
    }
  const long v = digits.size() > 6 ? LONG_MAX : std::strtol(digits.c_str(), &end, 10);
  if (v < 1 || v > kMaxResampleSize) {
    aWhy = std::string("the ") + aSide + " must be a whole number 1.." +
           std::to_string(kMaxResampleSize) + ", not '" + digits + "'";
    return false;
  }
  aValue = double(v);
  return true;
}

int RoundedSide(double aValue) {
  const double r = std::floor(aValue + 0.5);
  return r < 1 ? 1 : r > double(INT32_MAX) ? INT32_MAX : int(r);
}

// aOther * aSide / aOf rounded half up, at least 1, at most INT32_MAX.
int ByAspect(int64_t aOther, int64_t aSide, int64_t aOf) {
  const int64_t v = (2 * aOther * aSide + aOf) / (2 * aOf);
  return int(std::clamp<int64_t>(v, 1, INT32_MAX));
}

}  // namespace

bool ParseGeometry(const std::string& aText, TGeometry& aGeometry, std::string& aError) {
  const auto fail = [&](const std::string& aWhy) {
    aError = "'" + aText + "' is not a geometry: " + aWhy;
    return false;
  };
  TGeometry g;
  std::string body = aText;
  while (!body.empty() && (body.back() == '!' || body.back() == '>' || body.back() == '<')) {
    bool& flag = body.back() == '!' ? g.Exact : body.back() == '>' ? g.OnlyShrink : g.OnlyEnlarge;
    if (flag) return fail("a flag is given twice");
    flag = true;
    body.pop_back();
  }
  if (g.OnlyShrink && g.OnlyEnlarge)
    return fail("> (only shrink) and < (only enlarge) exclude each other");
  if (body.empty()) return fail(kGeometryForms);
  const size_t x = body.find_first_of("xX");
  if (x != std::string::npos && body.find_first_of("xX", x + 1) != std::string::npos)
    return fail(kGeometryForms);
  const std::string w = body.substr(0, x), h = x == std::string::npos ? "" : body.substr(x + 1);
  if (w.empty() && h.empty()) return fail(kGeometryForms);
  bool wp = false, hp = false;
  std::string why;
  if (!ParseSide(w, "width", g.Width, wp, why) || !ParseSide(h, "height", g.Height, hp, why))
    return fail(why);
  g.Percent = wp || hp;
  if (g.Percent) {
    // One figure stands for both sides; a figure without '%' beside one
    // with it is a percent too.
    if (g.Width == 0) g.Width = g.Height;
    if (g.Height == 0) g.Height = g.Width;
  }
  aGeometry = g;
  return true;
}

void GeometrySize(const TGeometry& aGeometry, int aWidth, int aHeight, int& aNewWidth,
                  int& aNewHeight) {
  aNewWidth = aWidth;
  aNewHeight = aHeight;
  if (aWidth < 1 || aHeight < 1) return;  // no picture: nothing to size
  const TGeometry& g = aGeometry;
  const int64_t w = aWidth, h = aHeight;
  const int64_t gw = int64_t(g.Width), gh = int64_t(g.Height);
  bool larger, smaller;  // the picture against the geometry
  int nw, nh;
  if (g.Percent) {
    nw = RoundedSide(aWidth * g.Width / 100);
    nh = RoundedSide(aHeight * g.Height / 100);
    larger = g.Width < 100 || g.Height < 100;
    smaller = g.Width > 100 && g.Height > 100;
  } else {
    if (gw > 0 && gh > 0 && g.Exact) {
      nw = int(gw);
      nh = int(gh);
    } else if (gw > 0 && (gh == 0 || gw * h <= gh * w)) {
      nw = int(gw);
      nh = ByAspect(h, gw, w);
    } else {
      nh = int(gh);
      nw = ByAspect(w, gh, h);
    }
    larger = (gw > 0 && w > gw) || (gh > 0 && h > gh);
    smaller = (gw == 0 || w < gw) && (gh == 0 || h < gh);
  }
  if ((g.OnlyShrink && !larger) || (g.OnlyEnlarge && !smaller)) return;
  aNewWidth = nw;
  aNewHeight = nh;
}

// ---- the operation -----------------------------------------------------------------------

bool TImageProc::Resample(int aWidth, int aHeight, TResampleFilter aFilter, std::string* aError) {
  std::string error;
  const auto fail = [&](const std::string& aWhy) {
    if (aError) *aError = aWhy;
    return false;
  };
  // A size refused makes no undo entry.
  if (error = CheckResampleSize(aWidth, aHeight, fMaxPixels); !error.empty()) return fail(error);
  if (Raster()->IsEmpty()) return fail("there is no picture to resize");
  if (!BeginImageProcessing(
          AllowFormat(pf8g) | AllowFormat(pf24RGB) | AllowFormat(pf32RGB),
          FormatCaption("Resample %dx%d %s", aWidth, aHeight, ResampleFilterName(aFilter))))
    return fail("not enough memory to resize to " + std::to_string(aWidth) + " x " +
                std::to_string(aHeight));
  TRaster* r = Raster();
  TRaster out;
  const bool ok = ResampleRaster(*r, out, aWidth, aHeight, aFilter, error, fMaxPixels);
  if (ok) ReplaceImage(*r, std::move(out));
  EndImageProcessing();
  return ok || fail(error);
}
