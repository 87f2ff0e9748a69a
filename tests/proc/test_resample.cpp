// The resampler against a slow transcription of its weight rule (written
// here from the formula, sharing nothing with the kernel), on shrinking,
// enlarging, one-pixel, odd and mixed sizes, each filter and several
// thread counts; the formats, the size checks, the geometry texts and the
// operation's frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/cpu.h"
#include "core/parallel.h"
#include "proc/imageproc.h"
#include "proc/optable.h"
#include "proc/resample.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// ---- the transcription ---------------------------------------------------------------

double Sinc(double t) { return t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t); }

// The cubic is 1.5, -2.5, 1 inside one pixel and -0.5, 2.5, -4, 2 out to two, and both pieces are
// 0 at a = 1, so the curve has no step there. Box must not be passed in: it would fall through to
// the Lanczos line. AxisWeights handles it by overlap instead.
double Tap(TResampleFilter f, double t) {
  const double a = std::fabs(t);
  if (f == rfTriangle) return a < 1 ? 1 - a : 0;
  if (f == rfBicubic) {
    if (a < 1) return 1.5 * a * a * a - 2.5 * a * a + 1;
    if (a < 2) return -0.5 * a * a * a + 2.5 * a * a - 4 * a + 2;
    return 0;
  }
  return a < 3 ? Sinc(a) * Sinc(a / 3) : 0;  // Lanczos-3
}

// One target pixel's weights by source index.
using TWeights = std::map<int, int>;

std::vector<TWeights> AxisWeights(int S, int D, TResampleFilter f) {
  // The choice is made per axis, so a resize that narrows and heightens uses box across and
  // Lanczos down.
  if (f == rfAuto) f = D < S ? rfBox : rfLanczos3;
  // When shrinking, the filter is stretched by the ratio so that it still covers the source pixels
  // that fall into one target pixel. When enlarging it keeps its natural width.
  const double widen = D < S ? double(S) / D : 1.0;
  const double radius = f == rfBox ? 0.5 : f == rfTriangle ? 1 : f == rfBicubic ? 2 : 3;
  std::vector<TWeights> out;
  for (int i = 0; i < D; ++i) {
    // The centre of target pixel i in source coordinates, where source pixel j covers j to j + 1
    // and has its own centre at j + 0.5.
    const double c = (i + 0.5) * S / D;
    std::map<int, double> raw;
    // The three extra pixels on each side only get zero weights. They keep rounding in the floor
    // and ceil from dropping a pixel, and Taps ignores the zeros they leave behind.
    for (int j = int(std::floor(c - radius * widen)) - 3;
         j <= int(std::ceil(c + radius * widen)) + 3; ++j) {
      double w;
      if (f == rfBox) {
        // Box weight is the length of pixel j that lies inside the window, so pixels cut by the
        // window's edge count in part.
        const double from = std::max<double>(j, c - widen / 2),
                     to = std::min<double>(j + 1, c + widen / 2);
        w = to > from ? (to - from) / widen : 0;
      } else {
        w = Tap(f, (j + 0.5 - c) / widen);
      }
      // Indices beyond the picture are folded onto the edge pixel, so several j can land on one
      // key and must be added, not assigned. From a one-pixel source everything gathers on index
      // 0, which ends up with the full 16384.
      raw[std::min(std::max(j, 0), S - 1)] += w;
    }
    double sum = 0;
    for (const auto& [j, w] : raw) sum += w;
    TWeights q;
    int total = 0, best = raw.begin()->first;
    for (const auto& [j, w] : raw) {
      // Adding a half and taking the floor rounds halves upwards for negative weights too, which a
      // cast alone would not do.
      q[j] = int(std::floor(w / sum * 16384 + 0.5));
      total += q[j];
      // Strictly greater, so among equal weights the lowest index stays best and takes the
      // residue.
      if (q[j] > q[best]) best = j;
    }
    // Three equal shares round to 5461 each, 16383 together, so the first becomes 5462. Without
    // this correction a flat area could drift by the missing fraction.
    q[best] += 16384 - total;
    out.push_back(q);
  }
  return out;
}

// The widest span from the first to the last non-zero weight.
int Taps(const std::vector<TWeights>& aAxis) {
  // Zeros inside the span still count, since what is measured is the distance between the
  // outermost non-zero weights. The weights of a pixel sum to 16384, so at least one is non-zero
  // and lo and hi are both set.
  int taps = 1;
  for (const TWeights& q : aAxis) {
    int lo = INT32_MAX, hi = -1;
    for (const auto& [j, w] : q)
      if (w != 0) {
        lo = std::min(lo, j);
        hi = std::max(hi, j);
      }
    taps = std::max(taps, hi - lo + 1);
  }
  return taps;
}

// A picture as C-channel samples, row by row.
struct TPlane {
  int w = 0, h = 0, c = 1;
  std::vector<int> v;
  int& at(int x, int y, int k) { return v[(size_t(y) * w + x) * c + k]; }
};

// aChannels has to equal the bytes per pixel of the raster, because rows are read as plain bytes.
// Samples keep their storage order, which is enough as each channel is filtered on its own.
TPlane PlaneOf(const TRaster& aImg, int aChannels) {
  TPlane p{aImg.Width(), aImg.Height(), aChannels, {}};
  p.v.resize(size_t(p.w) * p.h * p.c);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w * p.c; ++x) p.v[size_t(y) * p.w * p.c + x] = aImg.ScanLine(y)[x];
  return p;
}

int Clamp(long long v, int lo, int hi) {
  return int(std::min<long long>(std::max<long long>(v, lo), hi));
}
// C++ division truncates towards zero, so negative sums need their own branch: -300 by 8 bits is
// (300 + 255) / 256 = 2, giving -2, where -300 / 256 would give -1. Negative sums do occur, from
// the negative lobes of the cubic and Lanczos filters.
long long Floor(long long aSum, int aBits) {  // the sum divided by 2^bits, rounded down
  const long long d = 1LL << aBits;
  return aSum >= 0 ? aSum / d : -((-aSum + d - 1) / d);
}

// Resizes the width only. Each sum starts at aRound, is divided by 2^aBits with Floor and is then
// clamped, in that order. The input is taken by value because at() is not const.
TPlane Across(TPlane in, const std::vector<TWeights>& q, int aRound, int aBits, int lo, int hi) {
  TPlane out{int(q.size()), in.h, in.c, {}};
  out.v.resize(size_t(out.w) * out.h * out.c);
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int k = 0; k < in.c; ++k) {
        long long s = aRound;
        for (const auto& [j, w] : q[size_t(x)]) s += (long long)w * in.at(j, y, k);
        out.at(x, y, k) = Clamp(Floor(s, aBits), lo, hi);
      }
  return out;
}

// The same arithmetic along columns: q is indexed by the target row and its keys are source rows.
TPlane Down(TPlane in, const std::vector<TWeights>& q, int aRound, int aBits, int lo, int hi) {
  TPlane out{in.w, int(q.size()), in.c, {}};
  out.v.resize(size_t(out.w) * out.h * out.c);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < in.w; ++x)
      for (int k = 0; k < in.c; ++k) {
        long long s = aRound;
        for (const auto& [j, w] : q[size_t(y)]) s += (long long)w * in.at(x, j, k);
        out.at(x, y, k) = Clamp(Floor(s, aBits), lo, hi);
      }
  return out;
}

// Yields the exact bytes expected of the kernel, including its rounding between passes. The order
// of the passes matters, because the first result is rounded and clamped before the second one
// uses it.
TPlane Reference(const TPlane& in, int dw, int dh, TResampleFilter f) {
  const bool sameW = dw == in.w, sameH = dh == in.h;
  // A resize to the same size returns the samples untouched, whichever filter is named.
  if (sameW && sameH) return in;
  const std::vector<TWeights> qx = sameW ? std::vector<TWeights>() : AxisWeights(in.w, dw, f);
  const std::vector<TWeights> qy = sameH ? std::vector<TWeights>() : AxisWeights(in.h, dh, f);
  // With a single pass the weights carry 14 fraction bits, so the rounding term is half of 16384
  // and the result goes straight to 0..255.
  if (sameH) return Across(in, qx, 8192, 14, 0, 255);
  if (sameW) return Down(in, qy, 8192, 14, 0, 255);
  // Work is estimated as samples times taps, with a horizontal tap counted four times. For 40x300
  // -> 80x20 with rfAuto, tx is 4 * 6 = 24 and ty is 15: across first costs 300*80*24 + 20*80*15 =
  // 600000, down first 20*40*15 + 20*80*24 = 50400, so the rows are reduced first. A tie goes to
  // across first.
  const long long tx = 4 * Taps(qx), ty = Taps(qy);
  const bool acrossFirst = (long long)in.h * dw * tx + (long long)dh * dw * ty <=
                           (long long)dh * in.w * ty + (long long)dh * dw * tx;
  // The first pass drops only 8 of the 14 bits, leaving 6 fraction bits: 255 becomes 16320, which
  // leaves room in the 16-bit range for overshoot and for negative values. The second pass adds 14
  // more bits, hence the shift by 20 and the rounding term 1 << 19.
  if (acrossFirst) return Down(Across(in, qx, 128, 8, -32768, 32767), qy, 1 << 19, 20, 0, 255);
  return Across(Down(in, qy, 128, 8, -32768, 32767), qx, 1 << 19, 20, 0, 255);
}

TRaster Random(int w, int h, uint32_t seed, TPixelFormat f = pf24RGB) {
  TRaster r;
  RandomImage(r, w, h, seed, f);
  return r;
}

// First differing sample, for the message; -1 when equal.
long Differs(const TPlane& a, const TRaster& b) {
  // A size mismatch returns 0, which reads as "sample 0" in the message but still fails the
  // comparison with -1.
  if (a.w != b.Width() || a.h != b.Height()) return 0;
  const TPlane p = PlaneOf(b, a.c);
  for (size_t i = 0; i < a.v.size(); ++i)
    if (a.v[i] != p.v[i]) return long(i);
  return -1;
}

using TBudget = qbtest::TScopedThreadBudget;

// ---- the kernel against the transcription -------------------------------------------------

struct TSizeCase {
  int sw, sh, dw, dh;
};

TEST(Resample, MatchesThePlainTranscription) {
  const TSizeCase sizes[] = {
      {13, 9, 5, 4},         // shrink
      {7, 5, 17, 11},        // enlarge
      {1, 1, 6, 4},          // from one pixel
      {9, 7, 1, 1},          // to one pixel
      {31, 17, 12, 29},      // narrower and taller
      {10, 8, 10, 3},        // one axis only
      {10, 8, 4, 8},         // the other
      {12, 12, 12, 12},      // the same size
      {40, 300, 80, 20},     // the vertical pass first
      {3, 2, 200, 1},        // far wider than the source
      {600, 260, 257, 401},  // large enough to split over threads
  };
  const TResampleFilter filters[] = {rfAuto, rfBox, rfTriangle, rfBicubic, rfLanczos3};
  for (const TSizeCase& s : sizes)
    for (TPixelFormat format : {pf24RGB, pf8g}) {
      const TRaster src = Random(s.sw, s.sh, uint32_t(s.sw * 31 + s.dh), format);
      const TPlane plane = PlaneOf(src, format == pf8g ? 1 : 3);
      for (TResampleFilter f : filters) {
        // Computed once, outside the thread loop: the thread count may change how the work is
        // split but not a single sample.
        const TPlane want = Reference(plane, s.dw, s.dh, f);
        for (int threads : {1, 2, 7}) {
          TBudget budget(threads);
          TRaster out;
          std::string error;
          ASSERT_TRUE(ResampleRaster(src, out, s.dw, s.dh, f, error)) << error;
          EXPECT_EQ(out.PixelFormat(), format);
          const long at = Differs(want, out);
          // Position and case are in the message because the assertion ends the whole test at the
          // first difference.
          ASSERT_EQ(at, -1) << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " "
                            << ResampleFilterName(f) << " " << PixelFormatName(format) << ", "
                            << threads << " threads: sample " << at;
        }
      }
    }
}

// Whole-number box shrinks take their own rows (sums of neighbouring
// pixels, 16-bit multiply-adds): every ratio's step, grey, RGB and four
// channels, widths that leave each vector tail, both pass orders and one
// axis alone, at every vector level the machine has.
TEST(Resample, WholeNumberBoxShrinksMatchTheTranscriptionAtEveryLevel) {
  std::vector<TSizeCase> sizes = {
      {60, 40, 30, 20},     // halving
      {63, 45, 21, 15},     // a third (the residue on the first pixel)
      {64, 36, 16, 9},      // a quarter
      {55, 35, 11, 7},      // a fifth
      {24, 64, 3, 8},       // an eighth
      {42, 40, 21, 8},      // half across, a fifth down
      {45, 28, 15, 14},     // a third across, half down
      {40, 30, 20, 70},     // half across, enlarged down: across first
      {36, 30, 12, 29},     // a third across, a generic shrink down
      {50, 9, 25, 9},       // across only
      {17, 48, 17, 12},     // down only
      {9, 64, 9, 8},        // an eighth down only
      {600, 260, 300, 130}  // large enough to split over threads
  };
  // Halving to each width 1..19 gives target rows of 1 to 19 bytes in grey, 3 to 57 in RGB and 4
  // to 76 with four channels.
  for (int dw = 1; dw <= 19; ++dw) sizes.push_back({2 * dw, 4, dw, 2});
  const TSimdLevel levels[] = {TSimdLevel::None, TSimdLevel::Sse, TSimdLevel::Avx2,
                               TSimdLevel::Avx512};
  for (const TSizeCase& s : sizes)
    for (const auto& [format, channels] :
         {std::pair{pf24RGB, 3}, std::pair{pf8g, 1}, std::pair{pf32RGB, 4}}) {
      const TRaster src = Random(s.sw, s.sh, uint32_t(s.sw * 7 + s.dh + channels), format);
      const TPlane want = Reference(PlaneOf(src, channels), s.dw, s.dh, rfBox);
      for (TSimdLevel level : levels) {
        TScopedSimdLevel scoped(level);
        // The request may not take effect on a machine without that level. Going on would then
        // test another level under the wrong name.
        if (SimdLevel() != level) continue;  // the machine lacks it
        for (int threads : {1, 3}) {
          TBudget budget(threads);
          TRaster out;
          std::string error;
          ASSERT_TRUE(ResampleRaster(src, out, s.dw, s.dh, rfBox, error)) << error;
          const long at = Differs(want, out);
          ASSERT_EQ(at, -1) << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " "
                            << PixelFormatName(format) << ", " << SimdLevelName(level) << ", "
                            << threads << " threads: sample " << at;
        }
      }
    }
}

// The two passes collapse to one rounding here. Both weights are 8192, so the first pass gives
// exactly 32 * (a + b), its rounding term being lost in the floor, and the second gives floor(sum
// / 4 + 0.5), the same as (sum + 2) / 4.
TEST(Resample, BoxHalvingIsTheRoundedMeanOfEachSquare) {
  const TRaster src = Random(10, 6, 5);
  TRaster out;
  std::string error;
  ASSERT_TRUE(ResampleRaster(src, out, 5, 3, rfAuto, error)) << error;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 15; ++x) {
      // Target sample 7 is channel 1 of pixel 2, so sx = 2 * 6 + 1 = 13, which is channel 1 of
      // source pixel 4. Its right-hand neighbour is at sx + 3 = 16.
      const int c = x % 3, sx = (x / 3) * 6 + c;
      const int sum = src.ScanLine(2 * y)[sx] + src.ScanLine(2 * y)[sx + 3] +
                      src.ScanLine(2 * y + 1)[sx] + src.ScanLine(2 * y + 1)[sx + 3];
      ASSERT_EQ(out.ScanLine(y)[x], (sum + 2) / 4) << "sample " << x << " of row " << y;
    }
}

// Holds because each pixel's weights sum to exactly 16384. For 240 the first pass gives 240 * 64 =
// 15360 and the second brings it back to 240, even where a filter has negative weights.
TEST(Resample, AFlatPictureStaysFlatWithEveryFilter) {
  TRaster src(23, 14, pf24RGB);
  // The three channels differ, so a swap between them would show as well as a drift.
  src.Fill(0x3C80F0);
  // The sizes shrink both axes, enlarge both, and shrink one while enlarging the other. Their
  // source fields are left at 0 and not read, as the source is 23 x 14 throughout.
  for (TResampleFilter f : {rfBox, rfTriangle, rfBicubic, rfLanczos3})
    for (const TSizeCase& s :
         {TSizeCase{0, 0, 7, 5}, TSizeCase{0, 0, 61, 29}, TSizeCase{0, 0, 9, 40}}) {
      TRaster out;
      std::string error;
      ASSERT_TRUE(ResampleRaster(src, out, s.dw, s.dh, f, error)) << error;
      for (int y = 0; y < s.dh; ++y)
        for (int x = 0; x < s.dw; ++x)
          ASSERT_EQ(out.GetPixelRGB(x, y), 0x3C80F0u)
              << ResampleFilterName(f) << " at " << x << "," << y;
    }
}

// ---- formats -------------------------------------------------------------------------------

TEST(Resample, OtherFormatsAreConvertedFirstAndAlphaFollows) {
  struct TCase {
    TPixelFormat from, result;
    int channels;
  };
  // The second column is the format the result must have: 1-bit and 16-bit grey come out as 8-bit
  // grey, palette and CMYK as 24-bit RGB, and 32-bit pixels keep their four channels.
  const TCase cases[] = {{pf1g, pf8g, 1},
                         {pf16g, pf8g, 1},
                         {pf8p, pf24RGB, 3},
                         {pfCMYK, pf24RGB, 3},
                         {pf32RGB, pf32RGB, 4}};
  for (const TCase& c : cases) {
    TRaster src = Random(19, 11, 9);
    ASSERT_TRUE(src.SetPixelFormat(c.from));
    src.SetOrigin(orBOTTOMLEFT);
    // A different seed from the picture's, so an alpha result taken from the wrong plane would not
    // match.
    TRaster alpha = Random(19, 11, 10, pf8g);
    src.SetAlphaChannel(alpha);
    TRaster converted;
    // The expected picture goes through ConvertRaster, so this checks that conversion comes before
    // filtering and not the conversion itself. Filtering palette indices directly, for example,
    // would give different samples.
    ASSERT_TRUE(ConvertRaster(src, converted, c.result));
    converted.SetOrigin(orTOPLEFT);
    TRaster out;
    std::string error;
    ASSERT_TRUE(ResampleRaster(src, out, 8, 27, rfBicubic, error)) << error;
    EXPECT_EQ(out.PixelFormat(), c.result) << PixelFormatName(c.from);
    // With four channels the fourth byte is filtered like the others, in addition to the separate
    // alpha plane checked below.
    EXPECT_EQ(Differs(Reference(PlaneOf(converted, c.channels), 8, 27, rfBicubic), out), -1)
        << PixelFormatName(c.from);
    ASSERT_TRUE(out.HasAlphaChannel());
    EXPECT_EQ(Differs(Reference(PlaneOf(alpha, 1), 8, 27, rfBicubic), *out.AlphaChannelOrNull()),
              -1)
        << PixelFormatName(c.from);
  }
}

// ---- refusals -------------------------------------------------------------------------------

TEST(Resample, RefusesBadSizesAndLeavesTheTargetAlone) {
  struct TCase {
    int w, h;
    uint64_t maxPixels;
    uint64_t rasterBytes;  // 0: the cap as it is
    const char* message;
  };
  // In the pixel-limit case 100 * 100 = 10000 is one over 9999. In the memory case the 24-bit
  // result needs at least 30000 bytes against a cap of 20000, and a maxPixels of 0 must not refuse
  // it earlier.
  const TCase cases[] = {
      {0, 5, 0, 0, "the size 0 x 5 is outside 1..65535"},
      {5, -1, 0, 0, "outside 1..65535"},
      {65536, 1, 0, 0, "the size 65536 x 1 is outside"},
      {100, 100, 9999, 0, "10000 pixels is more than the picture-size limit of 9999"},
      {100, 100, 0, 20000, "not enough memory to resize to 100 x 100"},
  };
  const TRaster src = Random(6, 4, 1);
  for (const TCase& c : cases) {
    // The cap outlives the call that sets it, so it is saved here and put back straight after the
    // resize, before the checks and the next case.
    const uint64_t cap = GetMaxRasterBytes();
    if (c.rasterBytes) SetMaxRasterBytes(c.rasterBytes);
    // The target starts with content of its own, so that clearing or resizing it before the
    // refusal would be noticed.
    TRaster out = Random(3, 3, 2);
    const TRaster before = out;
    std::string error;
    EXPECT_FALSE(ResampleRaster(src, out, c.w, c.h, rfAuto, error, c.maxPixels));
    SetMaxRasterBytes(cap);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(SamePixels(out, before));
  }
  TRaster out;
  std::string error;
  EXPECT_FALSE(ResampleRaster(TRaster(), out, 4, 4, rfAuto, error));
  EXPECT_EQ(error, "there is no picture to resize");
}

// ---- geometry -------------------------------------------------------------------------------

TEST(GeometryText, TextsGiveTheirSizes) {
  struct TCase {
    const char* text;
    int w, h;    // the picture
    int nw, nh;  // what the geometry makes of it
  };
  // A plain W x H is a frame to fit with the proportions kept: for 6000x4000 the scales are 1920 /
  // 6000 = 0.32 and 1080 / 4000 = 0.27, and the smaller gives 1620x1080. With '!' both sides are
  // taken as written. '>' acts only to shrink and '<' only to enlarge; otherwise the size stays as
  // it is.
  const TCase cases[] = {
      {"50%", 6000, 4000, 3000, 2000},
      {"50%x25%", 6000, 4000, 3000, 1000},
      {"33.3%", 100, 7, 33, 2},
      {"1%", 50, 50, 1, 1},  // at least 1
      {"1920x1080", 6000, 4000, 1620, 1080},
      {"1920x1080", 4000, 6000, 720, 1080},
      {"1920x1080", 6000, 3000, 1920, 960},
      {"1920x1080!", 6000, 4000, 1920, 1080},
      {"800", 6000, 4000, 800, 533},
      {"800x", 6000, 4000, 800, 533},
      {"x600", 6000, 4000, 900, 600},
      {"x3", 5, 2, 8, 3},  // 7.5 rounds up
      {"10x10", 1, 1000, 1, 10},
      {"1000x1000>", 6000, 4000, 1000, 667},
      {"1000x1000>", 800, 600, 800, 600},  // smaller already: kept
      {"1000x1000<", 800, 600, 1000, 750},
      {"1000x1000<", 6000, 4000, 6000, 4000},
      {"1000x500<", 800, 600, 800, 600},  // not smaller in every side
      {"50%>", 100, 100, 50, 50},
      {"200%>", 100, 100, 100, 100},
      {"200%<", 100, 100, 200, 200},
  };
  for (const TCase& c : cases) {
    TGeometry g;
    std::string error;
    ASSERT_TRUE(ParseGeometry(c.text, g, error)) << c.text << ": " << error;
    int nw = 0, nh = 0;
    GeometrySize(g, c.w, c.h, nw, nh);
    EXPECT_EQ(nw, c.nw) << c.text << " of " << c.w << "x" << c.h;
    EXPECT_EQ(nh, c.nh) << c.text << " of " << c.w << "x" << c.h;
  }
  // Parsing and computing a size do not apply the picture limit: 100000% is a factor of 1000, so
  // 60000 becomes 60000000. It is CheckResampleSize that rejects it, by returning a non-empty
  // text.
  TGeometry huge;
  std::string error;
  ASSERT_TRUE(ParseGeometry("100000%", huge, error));
  int nw = 0, nh = 0;
  GeometrySize(huge, 60000, 3, nw, nh);
  EXPECT_EQ(nw, 60000000);
  EXPECT_NE(CheckResampleSize(nw, nh), "");
}

TEST(GeometryText, BadTextsSayWhy) {
  // Each message is a fragment to be found in the error. The split to note is between texts that
  // do not have the form at all, such as '-5' or '1.5x2', and well-formed ones whose number is out
  // of range, such as '0x10', which name the side at fault.
  const std::pair<const char*, const char*> cases[] = {
      {"", "is not a geometry"},
      {"50y", "'50y' is not a geometry: expected W, Wx, xH"},
      {"x", "expected W"},
      {"10x10x10", "expected W"},
      {"-5", "expected W"},
      {"0x10", "the width must be a whole number 1..65535, not '0'"},
      {"10x70000", "the height must be a whole number 1..65535, not '70000'"},
      {"1.5x2", "expected W"},
      {"0%", "the width percent must be a number above 0 up to 100000, not '0'"},
      {"50%x1e9%", "the height percent"},
      {"abc%", "expected W"},
      {"10x10!!", "a flag is given twice"},
      {"10x10<>", "exclude each other"},
      {"!", "expected W"},
  };
  for (const auto& [text, message] : cases) {
    TGeometry g;
    std::string error;
    EXPECT_FALSE(ParseGeometry(text, g, error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
  }
}

// ---- the operation ---------------------------------------------------------------------------

TEST(ResampleOperation, RowsRunTheResamplerAndUndoRestores) {
  const TRaster photo = Random(30, 20, 4);
  struct TCase {
    const char* text;
    int w, h;
    TResampleFilter filter;
  };
  // The sizes are for the 30x20 photo: '12x' gives 20 * 12 / 30 = 8 rows, and scale takes its
  // number as a percentage, so 250 makes 75x50.
  const TCase cases[] = {
      {"resize=50%", 15, 10, rfAuto},
      {"resize=12x,triangle", 12, 8, rfTriangle},
      {"resize=40x40!,lanczos3", 40, 40, rfLanczos3},
      {"scale=250", 75, 50, rfAuto},
  };
  for (const TCase& c : cases) {
    TRaster img = photo;
    TImageProc proc(&img);
    proc.AttachRaster(&img);
    ParseImageOp(c.text)(proc);
    TRaster want;
    std::string error;
    // The expected picture comes from the resampler itself, since its arithmetic is tested above.
    // What is checked here is that the text leads to the right size and filter.
    ASSERT_TRUE(ResampleRaster(photo, want, c.w, c.h, c.filter, error)) << error;
    EXPECT_TRUE(SamePixels(img, want)) << c.text;
    ASSERT_EQ(proc.GetUndoCount(), 1) << c.text;
    proc.Undo();
    EXPECT_TRUE(SamePixels(img, photo)) << c.text;
  }
  // A size refused: false with the reason, no undo entry, the picture kept.
  TRaster img = photo;
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  // 40 * 30 = 1200 exceeds this limit, while the 30x20 photo with its 600 pixels stays below it.
  proc.fMaxPixels = 1000;
  std::string error;
  EXPECT_FALSE(proc.Resample(40, 30, rfAuto, &error));
  EXPECT_NE(error.find("more than the picture-size limit of 1000"), std::string::npos) << error;
  EXPECT_EQ(proc.GetUndoCount(), 0);
  EXPECT_TRUE(SamePixels(img, photo));
  // Through the text form a refusal arrives as an exception, whereas the direct call above returns
  // false and fills in the error.
  EXPECT_THROW(ParseImageOp("scale=1000")(proc), std::runtime_error);
  EXPECT_TRUE(SamePixels(img, photo));
  // Only shrink on a picture already small enough: nothing happens.
  ParseImageOp("resize=100x100>")(proc);
  // Still 0 after the refused direct call, the refused scale and the skipped resize, as all three
  // share this proc.
  EXPECT_EQ(proc.GetUndoCount(), 0);
  // These fail while the text is parsed, before any picture is involved.
  for (const char* bad : {"resize", "resize=", "resize=50%,box,1", "resize=50%,sharp", "scale=0"})
    EXPECT_THROW(ParseImageOp(bad), EOpSyntaxError) << bad;
}

}  // namespace
