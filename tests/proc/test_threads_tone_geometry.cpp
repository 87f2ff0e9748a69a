// Tone, colour reduction and geometry on pictures large enough that their
// rows are split over threads: the same bytes at budgets 2 and 7 as at 1,
// and progress that rises, ends at 100 and is told on the calling thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testutil.h"
#include "core/parallel.h"
#include "proc/imageproc.h"
#include "proc/quantize.h"

namespace {

using TBudgetGuard = qbtest::TScopedThreadBudget;  // restores the budget a test changed

// 700 x 1100: 2100-byte rows, so the row grain (31 rows), the band grain
// of the turns and the palette matcher's grains (124 and 998 rows) all
// split it.
constexpr int kWidth = 700, kHeight = 1100;

TRaster Picture(TPixelFormat aFormat, uint32_t aSeed) {
  TRaster r;
  qbtest::RandomImage(r, kWidth, kHeight, aSeed, aFormat);
  return r;
}

// Pixel changes made before a case runs, so colour reduction meets each of
// its palette choices: few exact colours, and all grey.
void FewColours(TRaster& r) {
  for (int y = 0; y < r.Height(); ++y)
    for (uint8_t *p = r.ScanLine(y), *e = p + r.RowBytes(); p < e; ++p) *p &= 0xE0;
}
void AllGrey(TRaster& r) {
  for (int y = 0; y < r.Height(); ++y)
    for (uint8_t* p = r.ScanLine(y); p < r.ScanLine(y) + 3 * r.Width(); p += 3) p[0] = p[2] = p[1];
}

struct TCase {
  const char* name;
  TPixelFormat format;
  std::function<void(TImageProc&)> op;
  void (*prepare)(TRaster&) = nullptr;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"bcs", pf24RGB, [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(20, 30, 40); }},
      {"bcs grey", pf24RGB,
       [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, -100); }},
      {"contrast", pf24RGB, [](TImageProc& p) { p.Contrast(-50); }},
      {"auto enhance", pf24RGB, [](TImageProc& p) { p.AutoEnhance(0.35, 80); }},
      {"4 colours", pf24RGB, [](TImageProc& p) { p.ConvertTo(4, dmThreshold); }},
      {"40 colours", pf24RGB, [](TImageProc& p) { p.ConvertTo(40, dmThreshold); }},
      {"256 colours", pf24RGB, [](TImageProc& p) { p.ConvertTo(256, dmThreshold); }},
      {"40 of 512 colours", pf24RGB, [](TImageProc& p) { p.ConvertTo(40, dmThreshold); },
       FewColours},
      {"16 greys", pf24RGB, [](TImageProc& p) { p.ConvertTo(16, dmThreshold); }, AllGrey},
      {"turn 90", pf24RGB, [](TImageProc& p) { p.Rotate(90, aaFast, 0); }},
      {"turn 180", pf24RGB, [](TImageProc& p) { p.Rotate(180, aaFast, 0); }},
      {"turn 270 32-bit", pf32RGB, [](TImageProc& p) { p.Rotate(270, aaFast, 0); }},
      {"turn 90 grey", pf8g, [](TImageProc& p) { p.Rotate(90, aaFast, 0); }},
      {"turn 270 1-bit", pf1g, [](TImageProc& p) { p.Rotate(270, aaFast, 0); }},
      {"free bilinear", pf24RGB, [](TImageProc& p) { p.Rotate(33, aaBilinear, 0x102030); }},
      {"free 1-bit", pf1g, [](TImageProc& p) { p.Rotate(-17, aaFast, 0); }},
      {"mirror", pf24RGB, [](TImageProc& p) { p.Flip(fdHorizontal); }},
      {"mirror grey", pf8g, [](TImageProc& p) { p.Flip(fdHorizontal); }},
      {"mirror 1-bit", pf1g, [](TImageProc& p) { p.Flip(fdHorizontal); }},
      {"upside down", pf24RGB, [](TImageProc& p) { p.Flip(fdVertical); }},
  };
  return cases;
}

TEST(ThreadsToneGeometry, PicturesAreSplit) {
  const size_t rowBytes = size_t(kWidth) * 3;
  EXPECT_GE(kHeight, 4 * RowGrain(rowBytes));
  TRaster img = Picture(pf24RGB, 1);
  EXPECT_GE(kHeight, 8 * MatcherRowGrain(img, 16));
  EXPECT_GT(kHeight, MatcherRowGrain(img, 200));
  // A quarter turn's destination rows are kHeight pixels long; its bands
  // are sixteen of them.
  EXPECT_GE(kWidth / 16, 2 * std::max(4, RowGrain(size_t(kHeight) * 3) / 16));
}

TEST(ThreadsToneGeometry, SameBytesForAnyBudget) {
  TBudgetGuard guard;
  for (const TCase& c : Cases()) {
    TRaster input = Picture(c.format, 7);
    if (c.prepare) c.prepare(input);
    TRaster first;
    for (int budget : {1, 2, 7}) {
      SetThreadBudget(budget);
      TRaster work = input;
      TImageProc proc;
      proc.AttachRaster(&work);
      c.op(proc);
      if (budget == 1) {
        ASSERT_FALSE(qbtest::SamePixels(work, input)) << c.name << " changed nothing";
        first = work;
        continue;
      }
      std::string why;
      EXPECT_TRUE(qbtest::SamePixels(work, first, &why))
          << c.name << " at " << budget << " threads: " << why;
    }
  }
}

TEST(ThreadsToneGeometry, MapToPaletteSameIndicesForAnyBudget) {
  TBudgetGuard guard;
  const TRaster img = Picture(pf24RGB, 11);
  for (int colours : {16, 200}) {  // the vector rows, then the matcher's cells
    const std::vector<TRGB> pal = QuantizePalette(img, colours);
    ASSERT_EQ(int(pal.size()), colours);
    TRaster first;
    for (int budget : {1, 2, 7}) {
      SetThreadBudget(budget);
      TRaster indices;
      ASSERT_TRUE(MapToPalette(img, pal, indices));
      if (budget == 1) {
        first = indices;
        continue;
      }
      std::string why;
      EXPECT_TRUE(qbtest::SamePixels(indices, first, &why))
          << colours << " colours at " << budget << " threads: " << why;
    }
  }
}

TEST(ThreadsToneGeometry, ProgressRisesOnTheCallingThread) {
  TBudgetGuard guard;
  SetThreadBudget(7);
  const std::thread::id caller = std::this_thread::get_id();
  for (const TCase& c : Cases()) {
    const std::string name = c.name;
    if (name != "bcs" && name != "contrast" && name != "auto enhance" && name != "40 colours")
      continue;  // the operations that report rows
    TRaster work = Picture(c.format, 3);
    TImageProc proc;
    proc.AttachRaster(&work);
    std::vector<int> seen;
    bool elsewhere = false;
    proc.OnProgress = [&](int p) {
      if (std::this_thread::get_id() != caller) elsewhere = true;
      seen.push_back(p);
    };
    c.op(proc);
    EXPECT_FALSE(elsewhere) << name;
    ASSERT_GE(seen.size(), 2u) << name;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << name;
    EXPECT_EQ(seen.back(), 100) << name;
  }
}

}  // namespace
