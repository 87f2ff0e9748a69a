// Tone curves, the automatic enhancement and the Gaussian blur against plain
// transcriptions of their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "proc/imageproc.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// Runs TImageProc's tone operations and blur on small pictures and checks the pixels left behind.
// In most tests a raster is copied, the copy is attached by address and changed in place, and the
// untouched original feeds a scalar calculation of the expected bytes. PlainKernel, PlainFilter
// and PlainBlur build on one another to form the blur's reference, while the tone formulas are
// written out inside their tests. AutoEnhance has no such reference and is judged by grey and
// saturation totals. Comparisons with a reference are exact, so rounding and the order of steps
// matter.
TRaster Random(int w, int h, uint32_t seed, TPixelFormat f = pf24RGB) {
  TRaster r;
  RandomImage(r, w, h, seed, f);
  return r;
}

TEST(Tone, NeutralSettingsChangeNothing) {
  const TRaster img = Random(31, 7, 2);
  {
    TRaster work = img;
    TImageProc proc;
    proc.AttachRaster(&work);
    proc.Contrast(0);
    EXPECT_TRUE(SamePixels(work, img));
    proc.AdjustBrightnessContrastSaturation(0, 0, 0);
    EXPECT_TRUE(SamePixels(work, img));
  }
  // In a flat picture each channel's mean equals its value, so (v - mean) * k + mean gives v back
  // whatever the factor.
  for (double amount : {35.0, -50.0, 200.0}) {
    TRaster flat;
    flat.Allocate(9, 4, pf24RGB);
    flat.Fill(0x5A80C3);
    const TRaster before = flat;
    TImageProc proc;
    proc.AttachRaster(&flat);
    proc.Contrast(amount);
    EXPECT_TRUE(SamePixels(flat, before)) << amount;
  }
}

TEST(Tone, BcsGreyIsTheUnweightedMean) {
  const TRaster img = Random(17, 5, 3);
  TRaster work = img;
  TImageProc proc;
  proc.AttachRaster(&work);
  // Saturation -100 makes the scale s zero, so every S entry is 0 and each channel becomes the
  // mean m. Brightness 0 and contrast 0 leave the final lookup an identity.
  proc.AdjustBrightnessContrastSaturation(0, 0, -100);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 17; ++x) {
      const uint8_t* p = img.ScanLine(y) + 3 * x;
      const uint8_t* q = work.ScanLine(y) + 3 * x;
      const int m = (p[0] + p[1] + p[2]) / 3;
      ASSERT_EQ(q[0], m);
      ASSERT_EQ(q[1], m);
      ASSERT_EQ(q[2], m);
    }
}

// nearbyint follows the current rounding mode, by default ties to even, so 94.5 gives 94 where
// std::round would give 95. The clamp must come before the cast, which would otherwise wrap.
uint8_t PlainRoundClamp(double v) { return uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

// Widths around the 64-pixel runs of the vector rows, and tails.
const int kToneWidths[] = {1, 23, 63, 64, 65, 70, 130, 200};

TEST(Tone, BcsMatchesFormula) {
  const int cases[][3] = {{30, 40, 50},       {-60, -30, 20}, {0, 100, -40},    {100, 0, 100},
                          {-100, -100, -100}, {0, 0, -100},   {150, 300, -300}, {-20, 10, 300}};
  for (const int w : kToneWidths)
    for (const auto& args : cases) {
      const TRaster img = Random(w, 9, uint32_t(4 + w));
      TRaster work = img;
      TImageProc proc;
      proc.AttachRaster(&work);
      proc.AdjustBrightnessContrastSaturation(args[0], args[1], args[2]);
      const int b = int(std::trunc((args[0] / 100.0 + 1) * 256));
      int c = args[1];
      // At 100 the divisor below would be cos(pi/2), practically zero. With 99 the factor is about
      // 63.7.
      if (c == 100) c = 99;
      const int s = int(std::trunc((args[2] / 100.0 + 1) * 256));
      const double factor = c < 1 ? std::cos(c * 0.015708) : 1 / std::cos(c * M_PI / 200);
      int C[256], L[256], S[256];
      // Contrast pivots on level 170, which keeps its value for any finite factor.
      for (int i = 0; i < 256; ++i) C[i] = PlainRoundClamp((i - 170) * factor + 170);
      for (int j = 0; j < 256; ++j) {
        int f = (j * b - b + 256) / 256;
        // Strong brightness takes the darkest input below zero: 150 gives b = 640, and j = 0 then
        // yields (0 - 640 + 256) / 256 = -1, which can't index C.
        if (f < 0) f = 0;
        L[j] = C[std::min(f, 255)];
      }
      for (int k = 0; k < 256; ++k) S[k] = (s * (k + 1)) >> 8;
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = img.ScanLine(y) + 3 * x;
          const uint8_t* q = work.ScanLine(y) + 3 * x;
          // Adding S[p] to base scales a channel's distance from the grey m. At saturation 0, S[k]
          // is k + 1, so base is -1 and the sum is p again. The sum is clamped before L applies
          // brightness and then contrast; another order would give other pixels.
          const int m = (p[0] + p[1] + p[2]) / 3, base = m - S[m];
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(q[ch], L[std::clamp(base + S[p[ch]], 0, 255)])
                << args[0] << " " << args[1] << " " << args[2] << " width " << w << " at " << x;
        }
    }
}

TEST(Tone, ContrastMatchesFormulaWithTiesToEven) {
  // With factor 4.5 each odd distance from a channel's mean is a rounding
  // tie.
  for (const int w : kToneWidths)
    for (double amount : {35.0, 7.0, -36.0}) {
      const TRaster img = Random(w, 12, uint32_t(5 + w));
      TRaster work = img;
      const TRGB avg = AverageColor(img);
      TImageProc proc;
      proc.AttachRaster(&work);
      proc.Contrast(amount);
      // Positive amounts grow linearly and negative ones by square root: 35 gives 4.5, 7 gives 1.7
      // and -36 gives 0.4.
      const double k = amount >= 0 ? amount / 10 + 1 : 1 - std::sqrt(-amount) / 10;
      // Blue comes first to match the byte order of a pf24RGB scan line.
      const int mean[3] = {avg.b, avg.g, avg.r};
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < w; ++x)
          for (int ch = 0; ch < 3; ++ch) {
            const int v = img.ScanLine(y)[3 * x + ch];
            ASSERT_EQ(work.ScanLine(y)[3 * x + ch], PlainRoundClamp((v - mean[ch]) * k + mean[ch]))
                << amount << " width " << w << " at " << x;
          }
    }
  // A tie goes to the even neighbour (mean 99, k 4.5).
  TRaster tie;
  tie.Allocate(4, 1, pf24RGB);
  // The sum is 397, so the exact mean is 99.25 and the expected values below rely on its being cut
  // to 99.
  const uint32_t vals[4] = {0x656565, 0x676767, 0x626262, 0x5F5F5F};  // 101, 103, 98, 95: mean 99
  for (int x = 0; x < 4; ++x) tie.SetPixelRGB(x, 0, vals[x]);
  TImageProc proc;
  proc.AttachRaster(&tie);
  proc.Contrast(35);
  EXPECT_EQ(tie.GetPixelRGB(0, 0) & 0xFF, 108u);  // (101 - 99) * 4.5 + 99 = 108
  EXPECT_EQ(tie.GetPixelRGB(2, 0) & 0xFF, 94u);   // -4.5 + 99 = 94.5 -> 94
  EXPECT_EQ(tie.GetPixelRGB(3, 0) & 0xFF, 81u);   // -18 + 99 = 81
}

TEST(Tone, AutoEnhanceBrightensAndSaturates) {
  // A dull, dark, low-contrast picture.
  TRaster img;
  img.Allocate(64, 48, pf24RGB);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // Red spans 50 to 81, green 45 to 68 and blue 40 to 67, which leaves room to brighten and
      // saturate.
      const int r = 50 + x / 2, g = 45 + y / 2, b = 40 + (x + y) / 4;
      img.SetPixelRGB(x, y, uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
    }
  // Returns sums, not averages; they can be compared directly because both pictures have the same
  // size.
  auto stats = [](const TRaster& r, double& grey, double& sat) {
    grey = sat = 0;
    for (int y = 0; y < r.Height(); ++y)
      for (int x = 0; x < r.Width(); ++x) {
        const TRGB c = RGBOf(r.GetPixelRGB(x, y));
        grey += GreyOf(c.r, c.g, c.b);
        sat += std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
      }
  };
  TRaster work = img;
  TImageProc proc(&work);
  proc.AttachRaster(&work);
  proc.AutoEnhance(0.35, 80);
  ASSERT_EQ(work.PixelFormat(), pf24RGB);
  ASSERT_EQ(work.Width(), 64);
  ASSERT_EQ(work.Height(), 48);
  // The caption is matched as text, so the six decimals of the first argument are part of what is
  // tested.
  EXPECT_EQ(proc.UndoCaptions(0), "AutoEnhance 0.350000, 80");
  double g0, s0, g1, s1;
  stats(img, g0, s0);
  stats(work, g1, s1);
  EXPECT_GT(g1, g0 * 1.2);
  EXPECT_GT(s1, s0 * 1.5);
  // A flat picture stays defined and keeps its size.
  TRaster flat;
  flat.Allocate(5, 5, pf24RGB);
  flat.Fill(0x808080);
  TImageProc p2;
  p2.AttachRaster(&flat);
  p2.AutoEnhance(0.35, 80);
  EXPECT_EQ(flat.Width(), 5);
}

// ---- blur ------------------------------------------------------------------------------

std::vector<int> PlainKernel(double radius, int& half) {
  std::vector<double> g(201);
  double s = 0;
  for (int k = -100; k <= 100; ++k) {
    g[size_t(k + 100)] = std::exp(-std::pow(k / radius, 2) / 2);
    s += g[size_t(k + 100)];
  }
  std::vector<int> w(201);
  // Weights are 16.16 fixed point, each rounded on its own, so their sum may miss 65536 by up to
  // about 100.
  for (int i = 0; i < 201; ++i) w[size_t(i)] = int(std::nearbyint(g[size_t(i)] * 65536 / s));
  // Zero weights are trimmed from both ends, which leaves half = 9 for radius 2. It stops at 1
  // even when those weights are zero, as for radius 0.2, and stays 100 for radius 60.
  half = 100;
  while (half > 1 && w[size_t(100 + half)] == 0 && w[size_t(100 - half)] == 0) --half;
  return w;
}

// Writes to a separate buffer because later samples still need their neighbours' unfiltered
// values. Offsets past an end repeat the edge sample.
void PlainFilter(std::vector<int>& line, const std::vector<int>& w, int half) {
  const int n = int(line.size());
  std::vector<int> out(line.size());
  for (int i = 0; i < n; ++i) {
    // Half of 65536, so the shift rounds to nearest. It also absorbs the error in the weights'
    // sum: a constant line keeps its value, and 255 never becomes 256.
    int acc = 32768;
    for (int k = -half; k <= half; ++k)
      acc += w[size_t(k + 100)] * line[size_t(std::clamp(i + k, 0, n - 1))];
    out[size_t(i)] = acc >> 16;
  }
  line = out;
}

// Rows first, then each column gathered, filtered and written back.
TRaster PlainBlur(const TRaster& img, double radius) {
  TRaster r = img;
  int half;
  const std::vector<int> w = PlainKernel(radius, half);
  const int ch = r.PixelFormat() == pf24RGB ? 3 : 1;
  for (int c = 0; c < ch; ++c) {
    for (int y = 0; y < r.Height(); ++y) {
      std::vector<int> line(size_t(r.Width()));
      for (int x = 0; x < r.Width(); ++x) line[size_t(x)] = r.ScanLine(y)[x * ch + c];
      PlainFilter(line, w, half);
      // Rows are rounded to bytes before the column pass reads them. Carrying fractions across
      // would change some results.
      for (int x = 0; x < r.Width(); ++x) r.ScanLine(y)[x * ch + c] = uint8_t(line[size_t(x)]);
    }
  }
  for (int c = 0; c < ch; ++c) {
    for (int x = 0; x < r.Width(); ++x) {
      std::vector<int> line(size_t(r.Height()));
      for (int y = 0; y < r.Height(); ++y) line[size_t(y)] = r.ScanLine(y)[x * ch + c];
      PlainFilter(line, w, half);
      for (int y = 0; y < r.Height(); ++y) r.ScanLine(y)[x * ch + c] = uint8_t(line[size_t(y)]);
    }
  }
  return r;
}

TEST(Blur, MatchesPlainTwoPassFilter) {
  // Several sides are shorter than the kernel's reach, so many offsets fall on repeated edge
  // samples.
  const int sizes[][2] = {{1, 9}, {9, 1}, {7, 5}, {13, 11}, {40, 3}, {2, 2}, {300, 4}};
  uint32_t seed = 10;
  for (const auto& sz : sizes)
    for (double radius : {0.2, 1.0, 2.5, 3.0, 12.0, 60.0})
      for (TPixelFormat f : {pf24RGB, pf8g}) {
        const TRaster img = Random(sz[0], sz[1], seed++, f);
        TRaster work = img;
        TImageProc proc;
        proc.AttachRaster(&work);
        proc.Blur(radius);
        std::string why;
        ASSERT_TRUE(SamePixels(work, PlainBlur(img, radius), &why))
            << sz[0] << "x" << sz[1] << " r " << radius << " " << PixelFormatName(f) << ": " << why;
      }
}

// Every width 1..70 and a few wide rows (vector blocks of 128 and 32
// samples, tails, several column strips of the vertical pass), at the
// pipeline's two radii.
TEST(Blur, EveryWidthMatchesPlainTwoPassFilter) {
  std::vector<int> widths;
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  for (int w : {171, 200, 347}) widths.push_back(w);
  uint32_t seed = 500;
  for (int w : widths)
    for (double radius : {2.0, 3.0})
      for (TPixelFormat f : {pf24RGB, pf8g}) {
        // With 19 rows and radius 2 only the middle row sees the whole kernel; at radius 3, which
        // reaches 13 rows each way, none does.
        const TRaster img = Random(w, 19, seed++, f);
        TRaster work = img;
        TImageProc proc;
        proc.AttachRaster(&work);
        proc.Blur(radius);
        std::string why;
        ASSERT_TRUE(SamePixels(work, PlainBlur(img, radius), &why))
            << w << " wide, r " << radius << " " << PixelFormatName(f) << ": " << why;
      }
}

TEST(Blur, OnePixelWideIsBlurredAlongItsColumn) {
  TRaster img;
  img.Allocate(1, 12, pf24RGB);
  img.Fill(0);
  img.SetPixelRGB(0, 6, 0xFFFFFF);
  TRaster work = img;
  TImageProc proc;
  proc.AttachRaster(&work);
  proc.Blur(2);
  EXPECT_TRUE(SamePixels(work, PlainBlur(img, 2)));
  // The centre weight is about 0.2, so the white pixel drops to 51 and the one above it rises from
  // 0 to 45.
  EXPECT_LT(work.GetPixelRGB(0, 6), 0xFFFFFFu);
  EXPECT_GT(work.GetPixelRGB(0, 5), 0u);
  // 1 x 1 stays as it is.
  TRaster one;
  one.Allocate(1, 1, pf24RGB);
  one.SetPixelRGB(0, 0, 0x123456);
  proc.AttachRaster(&one);
  proc.Blur(5);
  EXPECT_EQ(one.GetPixelRGB(0, 0), 0x123456u);
}

TEST(Blur, ZeroOrNegativeRadiusChangesNothingButRecordsUndo) {
  const TRaster img = Random(8, 8, 3);
  // NaN fails every ordered comparison, so a plain radius <= 0 test would let it through.
  for (double radius : {0.0, -2.0, std::nan("")}) {
    TRaster work = img;
    TImageProc proc(&work);
    proc.AttachRaster(&work);
    proc.Blur(radius);
    EXPECT_TRUE(SamePixels(work, img));
    EXPECT_EQ(proc.GetUndoCount(), 1) << radius;
  }
  TRaster work = img;
  TImageProc proc(&work);
  proc.AttachRaster(&work);
  proc.Blur(0);
  EXPECT_EQ(proc.UndoCaptions(0), "Blur 0.000000");
}

}  // namespace
