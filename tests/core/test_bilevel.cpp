// 1-bit reductions: the automatic level, threshold and ordered dithering.
#include <gtest/gtest.h>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "core/raster.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// Compares the 1-bit results with values worked out here pixel by pixel from GreyOf, a level or a
// matrix cell. Bit reads a result with the leftmost pixel in the highest bit, so pixel 9 is bit 6
// of byte 1. The sources are seeded, so a failure repeats. One test lowers the process-wide raster
// limit and has to put it back for the tests after it.
int Bit(const TRaster& r, int x, int y) { return (r.ScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1; }

TEST(Bilevel, AutomaticLevelTruncatesPerRowThenOverRows) {
  // Row sums divided by the width first: rows (0, 1) and (1, 1) average to
  // 0 and 1, then (0 + 1) / 2 = 0; a plain mean over all pixels would round
  // differently on other inputs, so check a transcription as well.
  TRaster tiny(2, 2, pf24RGB);
  tiny.Fill(0);
  tiny.SetPixelRGB(1, 0, 0x010101);
  tiny.SetPixelRGB(0, 1, 0x010101);
  tiny.SetPixelRGB(1, 1, 0x010101);
  EXPECT_EQ(AverageColor(tiny), (TRGB{0, 0, 0}));
  // Widths around the 16-pixel vector steps.
  const int widths[] = {7, 16, 37, 53};
  for (int seed = 0; seed < 4; ++seed) {
    TRaster r;
    RandomImage(r, widths[seed], 5, 200 + uint32_t(seed));
    uint64_t s[3] = {0, 0, 0};
    // Each row's mean is truncated before it is added, the order of rounding that the expected
    // level depends on.
    for (int y = 0; y < r.Height(); ++y) {
      uint64_t row[3] = {0, 0, 0};
      for (int x = 0; x < r.Width(); ++x)
        for (int c = 0; c < 3; ++c) row[c] += r.ScanLine(y)[3 * x + c];
      for (int c = 0; c < 3; ++c) s[c] += row[c] / uint64_t(r.Width());
    }
    // Channel 0 of a 24-bit row is blue and TRGB starts with blue, so the sums go in unswapped;
    // GreyOf takes red first.
    const TRGB avg{uint8_t(s[0] / 5), uint8_t(s[1] / 5), uint8_t(s[2] / 5)};
    EXPECT_EQ(AverageColor(r), avg);
    EXPECT_EQ(AutoThresholdLevel(r), GreyOf(avg.r, avg.g, avg.b));
  }
  // No rows and no width: the level must come out as 0 without a division by zero.
  EXPECT_EQ(AutoThresholdLevel(TRaster()), 0);
  // A one-row image: the grey of its average colour.
  TRaster line(3, 1, pf24RGB);
  line.SetPixelRGB(0, 0, 0x000000);
  line.SetPixelRGB(1, 0, 0x906030);
  line.SetPixelRGB(2, 0, 0xFFFFFF);
  // The channel means are 133, 117 and 101, each truncated before the grey is taken.
  EXPECT_EQ(AutoThresholdLevel(line),
            GreyOf((0 + 0x90 + 255) / 3, (0 + 0x60 + 255) / 3, (0 + 0x30 + 255) / 3));
}

TEST(Bilevel, ThresholdLevels) {
  TRaster r;
  RandomImage(r, 53, 5, 300);
  // The two ends are covered: level 0 makes every pixel white, and 256 none, since a grey is at
  // most 255.
  for (int level : {0, 1, 100, 128, 255, 256}) {
    SCOPED_TRACE(level);
    TRaster bits;
    ASSERT_TRUE(ThresholdTo1Bit(r, bits, level));
    ASSERT_EQ(bits.PixelFormat(), pf1g);
    ASSERT_EQ(bits.Width(), 53);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 53; ++x) {
        const uint8_t* p = r.ScanLine(y) + 3 * x;
        ASSERT_EQ(Bit(bits, x, y), GreyOf(p[2], p[1], p[0]) >= level ? 1 : 0) << x << "," << y;
      }
      // 53 pixels fill six bytes and five bits of the seventh, which leaves its low three bits
      // spare.
      EXPECT_EQ(bits.ScanLine(y)[6] & 0x07, 0) << "unused bits stay 0";
    }
  }
  // A uniform image at its own automatic level is all white.
  TRaster flat(5, 3, pf24RGB), bits;
  // Every grey equals the level here, so the comparison has to be "at least", not "above".
  flat.Fill(0x7A5C3E);
  ASSERT_TRUE(ThresholdTo1Bit(flat, bits, AutoThresholdLevel(flat)));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(Bit(bits, x, y), 1);
}

TEST(Bilevel, InPlaceKeepsAttributesAndReportsRows) {
  TRaster r;
  RandomImage(r, 9, 4, 301);
  r.UndoInfo = 3;
  r.AlphaChannel()->Fill(5);
  r.SetOrigin(orBOTTOMLEFT);
  // Taken before the call below overwrites r, to give the same conversion into a separate target.
  const TRaster copy(r);
  std::vector<int> rows;
  // The lambda captures nothing, so it can pass as a plain function pointer; the vector travels
  // through the context argument.
  ASSERT_TRUE(ThresholdTo1Bit(
      r, r, 128, [](void* c, int y) { static_cast<std::vector<int>*>(c)->push_back(y); }, &rows));
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(r.PixelFormat(), pf1g);
  EXPECT_EQ(r.UndoInfo, 3);
  EXPECT_EQ(r.Origin(), orBOTTOMLEFT);
  ASSERT_TRUE(r.HasAlphaChannel());
  EXPECT_EQ(r.AlphaChannel()->ScanLine(3)[8], 5);
  TRaster expect;
  ASSERT_TRUE(ThresholdTo1Bit(copy, expect, 128));
  EXPECT_TRUE(SamePixels(r, expect));
  // Other formats are read as 24-bit.
  TRaster grey, fromGrey, fromColour, grey24;
  RandomImage(grey, 9, 4, 302, pf8g);
  ASSERT_TRUE(ConvertRaster(grey, grey24, pf24RGB));
  ASSERT_TRUE(ThresholdTo1Bit(grey, fromGrey, 90));
  ASSERT_TRUE(ThresholdTo1Bit(grey24, fromColour, 90));
  EXPECT_TRUE(SamePixels(fromGrey, fromColour));
}

TEST(Bilevel, OrderedDitherUsesTheBayerMatrix) {
  const int bayer[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
      {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
      {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
  };
  TRaster r, bits;
  RandomImage(r, 41, 11, 400);
  ASSERT_TRUE(OrderedDitherTo1Bit(r, bits));
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 41; ++x) {
      const uint8_t* p = r.ScanLine(y) + 3 * x;
      // The shift brings greys to 0..63 to match the cells. With a strict comparison, cell 32
      // needs a grey of at least 132, and cell 63 stays black even for 255.
      ASSERT_EQ(Bit(bits, x, y), (GreyOf(p[2], p[1], p[0]) >> 2) > bayer[y % 8][x % 8] ? 1 : 0)
          << x << "," << y;
    }
  // ConvertRaster follows the source's dither method.
  TRaster viaConvert;
  // The method is set on the source; the target has no say in it.
  r.DefaultDitherMethod = dmOrdered;
  ASSERT_TRUE(ConvertRaster(r, viaConvert, pf1g));
  EXPECT_TRUE(SamePixels(viaConvert, bits));
  r.DefaultDitherMethod = dmThreshold;
  ASSERT_TRUE(ConvertRaster(r, viaConvert, pf1g));
  TRaster byLevel;
  ASSERT_TRUE(ThresholdTo1Bit(r, byLevel, AutoThresholdLevel(r)));
  EXPECT_TRUE(SamePixels(viaConvert, byLevel));
}

TEST(Bilevel, AllocationFailureLeavesTheTarget) {
  const uint64_t saved = GetMaxRasterBytes();
  TRaster r, bits(3, 3, pf8g);
  RandomImage(r, 64, 64, 1);
  // A 64 x 64 bitmap needs 512 bytes, so both reductions must fail. The cap comes after r and bits
  // have their memory, and the checks under it are EXPECTs, so the restore is always reached.
  SetMaxRasterBytes(100);
  EXPECT_FALSE(ThresholdTo1Bit(r, bits, 128));
  EXPECT_FALSE(OrderedDitherTo1Bit(r, bits));
  SetMaxRasterBytes(saved);
  EXPECT_EQ(bits.PixelFormat(), pf8g);
  EXPECT_EQ(bits.Width(), 3);
}

}  // namespace
