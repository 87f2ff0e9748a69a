// The core kernels that split a picture's rows over the thread budget: the
// same bytes at budgets 1, 2 and 7, progress told on the calling thread, and
// the palette a picture of few colours gets when its rows are split.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "core/parallel.h"
#include "core/raster.h"

namespace {

using qbtest::RandomImage;
using TBytes = std::vector<uint8_t>;

using TBudgetGuard = qbtest::TScopedThreadBudget;  // restores the budget a test changed

void Append(TBytes& aOut, const TRaster& aImg) {
  const int head[3] = {aImg.Width(), aImg.Height(), int(aImg.PixelFormat())};
  aOut.insert(aOut.end(), reinterpret_cast<const uint8_t*>(head),
              reinterpret_cast<const uint8_t*>(head + 3));
  for (int i = 0; i < aImg.PaletteLength(); ++i) {
    const TRGB c = aImg.GetPaletteColor(i);
    aOut.insert(aOut.end(), {c.b, c.g, c.r});
  }
  for (int y = 0; y < aImg.Height(); ++y)
    aOut.insert(aOut.end(), aImg.ScanLine(y), aImg.ScanLine(y) + aImg.RowBytes());
  if (const TRaster* a = aImg.AlphaChannelOrNull()) Append(aOut, *a);
}

// The photo with few levels per channel: at most aLevels^3 colours.
TRaster Posterised(const TRaster& aPhoto, int aLevels) {
  TRaster r(aPhoto);
  for (int y = 0; y < r.Height(); ++y) {
    uint8_t* p = r.ScanLine(y);
    for (size_t i = 0; i < r.RowBytes(); ++i)
      p[i] = uint8_t(p[i] * aLevels / 256 * 255 / (aLevels - 1));
  }
  return r;
}

// Sizes chosen so that every loop splits: the 24-bit rows of 300 pixels
// make ranges of RowGrain(900) = 72 rows; the palette matching keeps about
// a million pixels per range, so its picture has over two million.
constexpr int kW = 300, kH = 700;
constexpr int kWideW = 1024, kWideH = 2300;

struct TKernel {
  const char* name;
  std::function<void(TBytes&)> run;
};

const TRaster& Photo() {
  static const TRaster r = [] {
    TRaster p;
    RandomImage(p, kW, kH, 5);
    p.AlphaChannel()->FillRect(0, 0, kW - 1, kH / 3, 77);
    return p;
  }();
  return r;
}

const TRaster& WidePhoto() {
  static const TRaster r = [] {
    TRaster p;
    RandomImage(p, kWideW, kWideH, 6);
    return p;
  }();
  return r;
}

std::vector<TKernel> Kernels() {
  const auto convert = [](const TRaster& aSrc, TPixelFormat aTo, TBytes& aOut) {
    TRaster dst;
    ASSERT_TRUE(ConvertRaster(aSrc, dst, aTo));
    Append(aOut, dst);
  };
  return {
      {"conversions from 24 bits",
       [=](TBytes& out) {
         for (TPixelFormat f : {pf8g, pf16g, pf32f, pfCMYK, pf48RGB, pfCIELab, pf32RGB})
           convert(Photo(), f, out);
       }},
      {"conversions to 24 bits and direct",
       [=](TBytes& out) {
         for (TPixelFormat from : {pf1g, pf8p, pf16g, pf48RGB, pfCIELab}) {
           TRaster src;
           RandomImage(src, kW, kH, 7 + from, from);
           convert(src, pf24RGB, out);
           if (from == pf16g || from == pf48RGB) convert(src, pf32f, out);
         }
       }},
      {"into a chosen or the cube palette",
       [=](TBytes& out) {
         convert(Posterised(WidePhoto(), 6), pf8p, out);  // 216 colours: its own palette
         convert(WidePhoto(), pf8p, out);                 // the cube
       }},
      {"the 1-bit reductions",
       [](TBytes& out) {
         const TRGB avg = AverageColor(Photo());
         out.insert(out.end(), {avg.b, avg.g, avg.r});
         TRaster bits, dithered, bottomUp(Photo());
         bottomUp.SetOrigin(orBOTTOMLEFT);
         ASSERT_TRUE(ThresholdTo1Bit(bottomUp, bits, AutoThresholdLevel(Photo())));
         ASSERT_TRUE(OrderedDitherTo1Bit(Photo(), dithered));
         Append(out, bits);
         Append(out, dithered);
       }},
      {"copies between formats",
       [](TBytes& out) {
         const TRGB pal[4] = {{0, 0, 0}, {255, 255, 255}, {40, 90, 200}, {200, 30, 60}};
         std::vector<TRGB> many;
         for (int i = 0; i < 256; ++i)
           many.push_back(TRGB{uint8_t(i), uint8_t(i * 7), uint8_t(i * 13)});
         TRaster small(kWideW, kWideH, pf8p), large(kWideW, kWideH, pf8p);
         small.SetPalette(pal, 4);
         large.SetPalette(many.data(), 256);
         large.Fill(1);
         WidePhoto().CopyRectTo(small, 0, 0, 0, 0, kWideW, kWideH);
         WidePhoto().CopyRectTo(large, 3, 0, 0, 5, kWideW, kWideH);
         Append(out, small);
         Append(out, large);
         TRaster bits, grey(kW, kH, pf8g), bitsCopy(kW + 12, kH, pf1g);
         ASSERT_TRUE(ThresholdTo1Bit(Photo(), bits, 128));
         grey.Fill(9);
         Photo().CopyRectTo(grey, 5, 0, 0, 2, kW, kH);
         bitsCopy.Fill(0);
         bits.CopyRectTo(bitsCopy, 3, 0, 6, 0, kW, kH);  // off byte boundaries
         Append(out, grey);
         Append(out, bitsCopy);
       }},
      {"fills",
       [](TBytes& out) {
         // 304 pixels: 1-bit rows with no bits past the width.
         for (TPixelFormat f : {pf1g, pf8g, pf24RGB, pf48RGB}) {
           TRaster r(kW + 4, kH, f);
           r.Fill(0x123456);
           r.FillRect(3, 10, kW - 7, kH - 2, 0xFFFFFF);
           Append(out, r);
         }
       }},
  };
}

TEST(RowRanges, SameBytesForEveryBudget) {
  TBudgetGuard guard;
  ASSERT_GT(kH, 4 * RowGrain(3 * kW));
  for (const TKernel& k : Kernels()) {
    SCOPED_TRACE(k.name);
    TBytes expect;
    SetThreadBudget(1);
    k.run(expect);
    for (int budget : {2, 7}) {
      SetThreadBudget(budget);
      TBytes got;
      k.run(got);
      EXPECT_TRUE(got == expect) << "budget " << budget;
    }
  }
}

TEST(RowRanges, ThresholdProgressRisesOnTheCallingThread) {
  TBudgetGuard guard;
  struct TLog {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<int> rows;
    bool elsewhere = false;
  };
  const auto onRow = [](void* aCtx, int aY) {
    auto* log = static_cast<TLog*>(aCtx);
    log->elsewhere = log->elsewhere || std::this_thread::get_id() != log->caller;
    log->rows.push_back(aY);
  };
  for (int budget : {1, 7}) {
    SCOPED_TRACE(budget);
    SetThreadBudget(budget);
    TLog log;
    TRaster bits;
    ASSERT_TRUE(ThresholdTo1Bit(Photo(), bits, 100, onRow, &log));
    EXPECT_FALSE(log.elsewhere);
    ASSERT_FALSE(log.rows.empty());
    for (size_t i = 1; i < log.rows.size(); ++i) EXPECT_LT(log.rows[i - 1], log.rows[i]);
    EXPECT_EQ(log.rows.back(), kH - 1);
    if (budget == 1) {
      EXPECT_EQ(log.rows.size(), size_t(kH)) << "one call a row when not split";
    }
  }
}

// The palette of a picture of at most 256 colours lists them in order of
// first appearance, also when that order runs across ranges of rows; one
// colour past 256, with no range holding that many, gives the cube.
TEST(RowRanges, OwnPaletteInOrderOfFirstAppearance) {
  TBudgetGuard guard;
  // 512 pixels a row: ranges of 2048 rows, so 4200 rows make three.
  const int w = 512, h = 4200, second = 2049, third = 4106;
  for (int colours : {256, 257}) {
    SCOPED_TRACE(colours);
    TRaster src(w, h, pf24RGB);
    src.Fill(0x000000);
    // Colour k >= 1 shows first in the first range (even k) or the second
    // (odd k); the even ones again, in reverse order, in the third.
    for (int k = 1; k < colours; ++k) {
      const uint32_t c = uint32_t(k) * 0x010305u + 0x400000u;
      src.SetPixelRGB(k, k % 2 ? second : 3, c);
      if (k % 2 == 0) src.SetPixelRGB(w - k, third, c);
    }
    std::vector<uint32_t> firstSeen;  // the rule, by a plain scan
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::find(firstSeen.begin(), firstSeen.end(), src.GetPixelRGB(x, y)) == firstSeen.end())
          firstSeen.push_back(src.GetPixelRGB(x, y));
    ASSERT_EQ(firstSeen.size(), size_t(colours));
    for (int budget : {1, 7}) {
      SetThreadBudget(budget);
      TRaster dst;
      ASSERT_TRUE(ConvertRaster(src, dst, pf8p));
      if (colours == 257) {
        ASSERT_EQ(dst.PaletteLength(), 216);
        EXPECT_EQ(dst.GetPaletteColor(215), (TRGB{255, 255, 255}));
        continue;
      }
      ASSERT_EQ(dst.PaletteLength(), colours);
      for (int i = 0; i < colours; ++i)
        ASSERT_EQ(ToRGB(dst.GetPaletteColor(i)), firstSeen[size_t(i)]) << i;
      for (int y : {0, 3, second, third})
        for (int x = 0; x < w; ++x) ASSERT_EQ(dst.GetPixelRGB(x, y), src.GetPixelRGB(x, y));
    }
  }
}

}  // namespace
