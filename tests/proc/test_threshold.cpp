// Global and local thresholding against plain transcriptions of the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "proc/imageproc.h"

namespace {

bool Bit(const TRaster& r, int x, int y) { return (r.ScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1; }

int CountWhite(const TRaster& r) {
  int n = 0;
  for (int y = 0; y < r.Height(); ++y)
    for (int x = 0; x < r.Width(); ++x) n += Bit(r, x, y);
  return n;
}

TRaster Uniform(int w, int h, uint32_t rgb) {
  TRaster r;
  r.Allocate(w, h, pf24RGB);
  r.Fill(rgb);
  return r;
}

int Grey(const TRaster& img, int x, int y) {
  const uint8_t* p = img.ScanLine(y) + 3 * x;
  return (p[2] * 21 + p[1] * 71 + p[0] * 8) / 100;
}

// The window scan exactly as the rule states it, with the pixel alone for
// half = 0.
std::vector<bool> PlainLocal(const TRaster& img, int winSize, TThreshMode mode, int offset) {
  const int w = img.Width(), h = img.Height(), half = winSize / 2;
  std::vector<bool> white(size_t(w) * h);
  std::vector<int> vals;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      vals.clear();
      const int y0 = half ? y - half + 1 : y, y1 = half ? y + half : y;
      const int x0 = half ? x - half + 1 : x, x1 = half ? x + half : x;
      for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx)
          if (yy >= 0 && yy < h && xx >= 0 && xx < w) vals.push_back(Grey(img, xx, yy));
      int level;
      if (mode == tmMean) {
        int sum = 0;
        for (int v : vals) sum += v;
        level = sum / int(vals.size()) - offset;
      } else if (mode == tmMedian) {
        std::sort(vals.begin(), vals.end());
        level = vals[vals.size() / 2] - offset;
      } else {
        int mx = 0, mn = 255;
        for (int v : vals) {
          mx = std::max(mx, v);
          mn = std::min(mn, v);
        }
        level = (mx + mn) / 2 - offset;
      }
      white[size_t(y) * w + x] = !(Grey(img, x, y) < level);
    }
  }
  return white;
}

// Random images with some structure (blocks plus noise), so medians and
// extremes vary as in photos.
TRaster Structured(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  TRaster r;
  r.Allocate(w, h, pf24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int base = ((x / 3 + y / 4) % 3) * 80;
      const int v = std::clamp(base + int(rng() % 60) - 30, 0, 255);
      r.SetPixelRGB(x, y, uint32_t(v) << 16 | uint32_t(255 - v) << 8 | uint32_t(rng() % 256));
    }
  return r;
}

void CheckModeAgainstPlain(TThreshMode mode) {
  const int sizes[][2] = {{13, 9}, {1, 7},  {7, 1},   {20, 17},
                          {5, 5},  {33, 3}, {1700, 3}};  // 1700: several strips
  uint32_t seed = 1;
  for (const auto& sz : sizes) {
    for (int win = 0; win <= 12; ++win) {
      for (int offset : {-3, 0, 4}) {
        const TRaster img = Structured(sz[0], sz[1], seed++);
        const std::vector<bool> want = PlainLocal(img, win, mode, offset);
        TRaster work = img;
        TImageProc proc;
        proc.AttachRaster(&work);
        proc.ConvertToBWLocalThreshold(win, mode, offset);
        ASSERT_EQ(work.PixelFormat(), pf1g);
        ASSERT_EQ(work.Width(), sz[0]);
        ASSERT_EQ(work.Height(), sz[1]);
        for (int y = 0; y < sz[1]; ++y)
          for (int x = 0; x < sz[0]; ++x)
            ASSERT_EQ(Bit(work, x, y), want[size_t(y) * sz[0] + x])
                << "size " << sz[0] << "x" << sz[1] << " win " << win << " offset " << offset
                << " at " << x << "," << y;
      }
    }
  }
}

// Every width 1..70 (vector bodies and tails of every length) for each mode.
TEST(LocalThreshold, EveryWidthMatchesWindowScan) {
  for (TThreshMode mode : {tmMean, tmMedian, tmMeanMinMax})
    for (int w = 1; w <= 70; ++w)
      for (int win : {3, 10}) {
        const TRaster img = Structured(w, 6, uint32_t(w * 3 + win));
        const std::vector<bool> want = PlainLocal(img, win, mode, 4);
        TRaster work = img;
        TImageProc proc;
        proc.AttachRaster(&work);
        proc.ConvertToBWLocalThreshold(win, mode, 4);
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(Bit(work, x, y), want[size_t(y) * w + x])
                << "mode " << int(mode) << " width " << w << " win " << win << " at " << x << ","
                << y;
      }
}

// Large windows over hard edges (the window's median jumps across them)
// and over the column strips of a wide image, around the window heights
// where the median changes method (127 and 128 rows); the window's value
// at index count div 2 found by selection instead of a full sort.
TEST(LocalThreshold, MedianOfLargeWindowsAcrossEdgesAndStrips) {
  auto plainMedian = [](const TRaster& img, int winSize, int offset) {
    const int w = img.Width(), h = img.Height(), half = winSize / 2;
    std::vector<bool> white(size_t(w) * h);
    std::vector<int> vals;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        vals.clear();
        for (int yy = std::max(0, y - half + 1); yy <= std::min(h - 1, y + half); ++yy)
          for (int xx = std::max(0, x - half + 1); xx <= std::min(w - 1, x + half); ++xx)
            vals.push_back(Grey(img, xx, yy));
        std::nth_element(vals.begin(), vals.begin() + vals.size() / 2, vals.end());
        white[size_t(y) * w + x] = !(Grey(img, x, y) < vals[vals.size() / 2] - offset);
      }
    return white;
  };
  std::mt19937 rng(8);
  auto edges = [&](int w, int h) {  // blocks of far-apart greys plus noise
    TRaster r;
    r.Allocate(w, h, pf24RGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int base = ((x / 23) * 7 + (y / 17) * 3) % 4 * 70 + 20;
        const int v = std::clamp(base + int(rng() % 41) - 20, 0, 255);
        r.SetPixelRGB(x, y, uint32_t(v) * 0x010101u);
      }
    return r;
  };
  const struct {
    int w, h, win, offset;
  } cases[] = {{100, 90, 60, 4},   {100, 90, 127, -20}, {100, 90, 128, 4},
               {70, 60, 254, -20}, {1600, 5, 127, 4},   {1600, 5, 200, -20}};
  for (const auto& c : cases) {
    const TRaster img = edges(c.w, c.h);
    for (int offset : {c.offset}) {
      const std::vector<bool> want = plainMedian(img, c.win, offset);
      TRaster work = img;
      TImageProc proc;
      proc.AttachRaster(&work);
      proc.ConvertToBWLocalThreshold(c.win, tmMedian, offset);
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
          ASSERT_EQ(Bit(work, x, y), want[size_t(y) * c.w + x])
              << c.w << "x" << c.h << " win " << c.win << " offset " << offset << " at " << x << ","
              << y;
    }
  }
}

TEST(LocalThreshold, MeanMatchesWindowScan) { CheckModeAgainstPlain(tmMean); }
TEST(LocalThreshold, MedianMatchesWindowScan) { CheckModeAgainstPlain(tmMedian); }
TEST(LocalThreshold, MinMaxMatchesWindowScan) { CheckModeAgainstPlain(tmMeanMinMax); }

TEST(LocalThreshold, UniformImageWithOffsetIsWhite) {
  for (TThreshMode mode : {tmMean, tmMedian, tmMeanMinMax})
    for (int win : {0, 1, 5, 40}) {
      TRaster img = Uniform(23, 11, 0x7F7F7F);
      TImageProc proc;
      proc.AttachRaster(&img);
      proc.ConvertToBWLocalThreshold(win, mode, 4);
      EXPECT_EQ(CountWhite(img), 23 * 11) << int(mode) << " " << win;
    }
}

TEST(LocalThreshold, CornerWindowCountsOnlyInsidePixels) {
  // All 200 but the corner at 190. The corner's window of size 4 holds the
  // 3 x 3 inside pixels: mean 1790 div 9 = 198, so the corner is black. Had
  // the outside counted (as zeros, or in the divisor) it would be white.
  TRaster img = Uniform(4, 4, 0xC8C8C8);
  img.SetPixelRGB(0, 0, 0xBEBEBE);
  TImageProc proc;
  proc.AttachRaster(&img);
  proc.ConvertToBWLocalThreshold(4, tmMean, 0);
  EXPECT_FALSE(Bit(img, 0, 0));
  EXPECT_EQ(CountWhite(img), 15);
}

TEST(LocalThreshold, HugeWindowAndExtremeOffsetsStayDefined) {
  const TRaster img = Structured(9, 6, 5);
  for (int win : {1000, 1 << 30})
    for (int offset : {-1000000, 1000000}) {
      TRaster work = img;
      TImageProc proc;
      proc.AttachRaster(&work);
      proc.ConvertToBWLocalThreshold(win, tmMedian, offset);
      EXPECT_EQ(CountWhite(work), offset > 0 ? 54 : 0);
    }
  // Window sizes far beyond the image equal the whole image as the window.
  TRaster a = img, b = img;
  TImageProc pa, pb;
  pa.AttachRaster(&a);
  pb.AttachRaster(&b);
  pa.ConvertToBWLocalThreshold(1 << 30, tmMean, 2);
  pb.ConvertToBWLocalThreshold(40, tmMean, 2);
  EXPECT_TRUE(qbtest::SamePixels(a, b));
}

// A window far larger than the image is the whole image for every pixel.
// These sizes send each mode down its other paths (more than 255 window
// rows, windows above 65535 or 2^23 pixels); the global figures are the
// oracle.
TEST(LocalThreshold, WholeImageWindowsOnEveryPath) {
  const int sizes[][2] = {{5, 300}, {300, 230}, {2900, 2900}};
  for (const auto& sz : sizes) {
    const TRaster img = Structured(sz[0], sz[1], 77);
    std::vector<int> all;
    int64_t sum = 0;
    for (int y = 0; y < sz[1]; ++y)
      for (int x = 0; x < sz[0]; ++x) {
        all.push_back(Grey(img, x, y));
        sum += all.back();
      }
    std::vector<int> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    const int n = int(all.size());
    const int levels[3] = {int(sum / n), sorted[size_t(n / 2)],
                           (sorted.back() + sorted.front()) / 2};
    for (TThreshMode mode : {tmMean, tmMedian, tmMeanMinMax}) {
      if (sz[0] == 2900 && mode != tmMean) continue;  // only the mean has a path that far out
      TRaster work = img;
      TImageProc proc;
      proc.AttachRaster(&work);
      proc.ConvertToBWLocalThreshold(8000, mode, 3);
      for (int y = 0; y < sz[1]; ++y)
        for (int x = 0; x < sz[0]; ++x)
          ASSERT_EQ(Bit(work, x, y), !(all[size_t(y) * sz[0] + x] < levels[mode] - 3))
              << sz[0] << "x" << sz[1] << " mode " << int(mode) << " at " << x << "," << y;
    }
  }
}

TEST(Threshold, FixedAndAutomaticLevels) {
  {
    TRaster img = Uniform(10, 6, 0x4080C0);
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.ConvertToBWThreshold(-1);
    ASSERT_EQ(img.PixelFormat(), pf1g);
    EXPECT_EQ(CountWhite(img), 60);  // every pixel equals the level: white
  }
  TRaster noise;
  qbtest::RandomImage(noise, 17, 5, 4);
  for (int level : {0, 256}) {
    TRaster img = noise;
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.ConvertToBWThreshold(level);
    EXPECT_EQ(CountWhite(img), level == 0 ? 17 * 5 : 0);
  }
  {
    // One row: the level is the grey of the row's average colour.
    TRaster img;
    img.Allocate(3, 1, pf24RGB);
    img.SetPixelRGB(0, 0, 0x000000);
    img.SetPixelRGB(1, 0, 0x646464);  // 100
    img.SetPixelRGB(2, 0, 0xC8C8C8);  // 200; average 100
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.ConvertToBWThreshold(-1);
    EXPECT_FALSE(Bit(img, 0, 0));
    EXPECT_TRUE(Bit(img, 1, 0));
    EXPECT_TRUE(Bit(img, 2, 0));
  }
  {
    // A fixed level: below is black, at or above white.
    TRaster img = noise;
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.ConvertToBWThreshold(120);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 17; ++x) EXPECT_EQ(Bit(img, x, y), Grey(noise, x, y) >= 120);
  }
}

// Widths 1..70 and 130 (runs of 64 plus tails), every kind of level, the
// automatic one as the shared rule computes it.
TEST(Threshold, MatchesPlainRuleOnEveryWidth) {
  for (int w : [] {
         std::vector<int> v;
         for (int i = 1; i <= 70; ++i) v.push_back(i);
         v.push_back(130);
         return v;
       }()) {
    for (int h : {1, 3}) {
      const TRaster img = Structured(w, h, uint32_t(w * 7 + h));
      for (int level : {-1, 0, 1, 97, 128, 255, 256}) {
        const int want = level == -1 ? AutoThresholdLevel(img) : level;
        TRaster work = img;
        TImageProc proc;
        proc.AttachRaster(&work);
        proc.ConvertToBWThreshold(level);
        ASSERT_EQ(work.PixelFormat(), pf1g);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(Bit(work, x, y), Grey(img, x, y) >= want)
                << w << "x" << h << " level " << level << " at " << x;
          for (int x = w; x < (w + 7) / 8 * 8; ++x)
            ASSERT_FALSE(Bit(work, x, y)) << "unused bit " << x;
        }
      }
    }
  }
}

// The operations give the bits and colours of the shared conversions, on
// tight and padded rows, either row order and with an alpha channel, and
// deliver top-down images as every operation does.
TEST(Threshold, OperationsMatchTheSharedConversions) {
  std::vector<int> widths;
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  for (int w = 127; w <= 130; ++w) widths.push_back(w);
  uint32_t seed = 900;
  for (int w : widths)
    for (int align : {8, 64})
      for (TRasterOrigin origin : {orTOPLEFT, orBOTTOMLEFT}) {
        SCOPED_TRACE(testing::Message()
                     << "width " << w << " align " << align << " origin " << int(origin));
        TRaster img;
        qbtest::RandomImage(img, w, 3, seed++);
        img.SetBitAlignment(align);
        img.SetOrigin(origin);
        if (w % 3 == 0) img.AlphaChannel()->FillRect(0, 0, w / 2, 1, 77);
        for (int level : {-1, 0, 1, 97, 128, 255, 256}) {
          TRaster want;
          ASSERT_TRUE(ThresholdTo1Bit(img, want, level == -1 ? AutoThresholdLevel(img) : level));
          TRaster work = img;
          TImageProc proc;
          proc.AttachRaster(&work);
          proc.ConvertToBWThreshold(level);
          std::string why;
          ASSERT_TRUE(qbtest::SamePixels(work, want, &why)) << "level " << level << ": " << why;
          EXPECT_EQ(work.Origin(), orTOPLEFT);
          ASSERT_EQ(work.HasAlphaChannel(), img.HasAlphaChannel());
          if (img.HasAlphaChannel()) {
            EXPECT_TRUE(qbtest::SamePixels(*work.AlphaChannelOrNull(), *img.AlphaChannelOrNull()));
          }
        }
        TRaster bits;
        ASSERT_TRUE(ThresholdTo1Bit(img, bits, 128));
        bits.SetBitAlignment(align);
        bits.SetOrigin(origin);
        TRaster want;
        ASSERT_TRUE(ConvertRaster(bits, want, pf24RGB));
        TImageProc proc;
        proc.AttachRaster(&bits);
        proc.ConvertTo24Bit();
        std::string why;
        ASSERT_TRUE(qbtest::SamePixels(bits, want, &why)) << "to 24 bits: " << why;
        EXPECT_EQ(bits.Origin(), orTOPLEFT);
      }
}

TEST(Threshold, KeepsAlphaChannel) {
  TRaster img = Structured(8, 8, 3);
  img.AlphaChannel()->FillRect(0, 0, 3, 3, 10);
  const TRaster alpha = *img.AlphaChannelOrNull();
  TImageProc proc;
  proc.AttachRaster(&img);
  proc.ConvertToBWLocalThreshold(4, tmMean, 4);
  ASSERT_TRUE(img.HasAlphaChannel());
  EXPECT_TRUE(qbtest::SamePixels(*img.AlphaChannelOrNull(), alpha));
}

}  // namespace
