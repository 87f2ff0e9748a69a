// Every kernel family with vector variants, run at each vector level this
// processor has and compared byte for byte with the portable path: widths
// 1..70 and 127..130 (whole vectors and every tail), on tight rows, padded
// rows, bottom-up rows and sub-rows where the call takes a start column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "core/cpu.h"
#include "layers/blend.h"
#include "proc/imageproc.h"
#include "proc/quantize.h"
#include "proc/resample.h"

// Levels by name in test names and messages.
void PrintTo(TSimdLevel aLevel, std::ostream* aOut) { *aOut << SimdLevelName(aLevel); }

namespace {

using TBytes = std::vector<uint8_t>;

// Size, format and the pixel bytes of every row, padding left out.
void Append(TBytes& aOut, const TRaster& aImg) {
  // Putting the size and format first keeps two results with the same pixel bytes but different
  // shapes from comparing equal.
  const int head[3] = {aImg.Width(), aImg.Height(), int(aImg.PixelFormat())};
  aOut.insert(aOut.end(), reinterpret_cast<const uint8_t*>(head),
              reinterpret_cast<const uint8_t*>(head + 3));
  // Rows are taken one by one through ScanLine with RowBytes, because padding bytes have no
  // defined meaning and could differ between two correct results.
  for (int y = 0; y < aImg.Height(); ++y)
    aOut.insert(aOut.end(), aImg.ScanLine(y), aImg.ScanLine(y) + aImg.RowBytes());
}

void AppendInt(TBytes& aOut, int aValue) {
  aOut.insert(aOut.end(), reinterpret_cast<const uint8_t*>(&aValue),
              reinterpret_cast<const uint8_t*>(&aValue + 1));
}

// One operation on a copy of aImg, its result appended.
void Apply(TBytes& aOut, const TRaster& aImg, const std::function<void(TImageProc&)>& aOp) {
  // Each operation starts from a fresh copy, so results do not build on one another. The copy is
  // declared before proc, which holds a pointer to it, and is therefore destroyed after it.
  TRaster work = aImg;
  TImageProc proc;
  proc.AttachRaster(&work);
  aOp(proc);
  Append(aOut, work);
}

// The row layouts each picture is given: rows packed to the byte, rows
// padded to 64 bits, and rows stored bottom-up.
struct TLayout {
  const char* name;
  // In bits. A 24-bit row of 3 pixels has 9 bytes, which stay 9 at 8, become 16 at 64 and 12 at
  // 32.
  int align;
  TRasterOrigin origin;
};
constexpr TLayout kLayouts[] = {
    {"tight", 8, orTOPLEFT}, {"padded", 64, orTOPLEFT}, {"bottom-up", 32, orBOTTOMLEFT}};

// Works on its own copy, so a caller can keep the picture it passed in.
TRaster Laid(TRaster aImg, const TLayout& aLayout) {
  aImg.SetBitAlignment(aLayout.align);
  aImg.SetOrigin(aLayout.origin);
  return aImg;
}

// A family runs its kernels on a picture of the given width and height (in
// the given layout) and appends every result.
struct TFamily {
  const char* name;
  int height;
  // Must be repeatable: it runs once on the portable path and once at the tested level, and both
  // runs have to start from the same pictures. That is why the seeds come only from the width, a
  // fixed offset and in places the format. A failed ASSERT inside leaves just this function, not
  // the test that called it.
  std::function<void(int aWidth, int aHeight, const TLayout&, TBytes&)> run;
};

TRaster Photo(int aWidth, int aHeight, uint32_t aSeed, TPixelFormat aFormat = pf24RGB) {
  TRaster r;
  qbtest::RandomImage(r, aWidth, aHeight, aSeed, aFormat);
  return r;
}

// Built on first use and then shared by the tests of all levels.
const std::vector<TFamily>& Families() {
  static const std::vector<TFamily> families = {
      {"grey", 3,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w)), l);
         TRaster grey;
         ASSERT_TRUE(ConvertRaster(img, grey, pf8g));
         Append(out, grey);
         // Rows that start at an odd byte and stop short of the row's end.
         for (int x0 : {1, 5}) {
           // Skips start columns outside the picture. Breaking is enough because the columns
           // ascend.
           if (x0 >= w) break;
           // Two bytes longer than what is written below, and those keep the value 0xA5. For w =
           // 10 and x0 = 1 the buffer has 10 bytes and 8 are converted. All 10 are appended, so a
           // vector store running past the end shows up as a difference.
           TBytes g(size_t(w - x0) + 1, 0xA5);
           for (int y = 0; y < h; ++y) {
             GreyOfRow(img.ScanLine(y) + 3 * x0, g.data(), size_t(w - x0 - 1));
             out.insert(out.end(), g.begin(), g.end());
           }
         }
         // And back: each grey three times, whole rows and from a start column.
         const TRaster greyLaid = Laid(Photo(w, h, uint32_t(w) + 1, pf8g), l);
         TRaster colour;
         ASSERT_TRUE(ConvertRaster(greyLaid, colour, pf24RGB));
         Append(out, colour);
         if (w > 3) {
           TBytes row(3 * size_t(w - 3));
           for (int y = 0; y < h; ++y) {
             // Starting at column 3 makes the source pointer unaligned and shifts where whole
             // vectors end.
             greyLaid.GetRow24(y, 3, w - 3, row.data());
             out.insert(out.end(), row.begin(), row.end());
           }
         }
       }},
      {"threshold to 1 bit", 3,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 100), l);
         const TRGB avg = AverageColor(img);
         // The average is a result in its own right and is compared as three bytes.
         out.insert(out.end(), {avg.b, avg.g, avg.r});
         const int autoLevel = AutoThresholdLevel(img);
         // Covers both ends: 0 and 256 lie at and beyond the limits of a byte, where a comparison
         // done in 8 bits could wrap. The automatic level is worked out at the active vector
         // level, so an error there can show in the bits too.
         for (int level : {autoLevel, 0, 1, 97, 128, 255, 256}) {
           TRaster bits;
           ASSERT_TRUE(ThresholdTo1Bit(img, bits, level));
           Append(out, bits);
         }
         TRaster dithered;
         ASSERT_TRUE(OrderedDitherTo1Bit(img, dithered));
         Append(out, dithered);
         for (int level : {-1, -2, 140})
           Apply(out, img, [&](TImageProc& p) { p.ConvertToBWThreshold(level); });
       }},
      {"1 bit to 24 bits", 3,
       [](int w, int h, const TLayout& l, TBytes& out) {
         TRaster bits;
         // The 1-bit source is made by the threshold kernel at the same level, so a fault there
         // can surface in this family as well.
         ASSERT_TRUE(ThresholdTo1Bit(Photo(w, h, uint32_t(w) + 200), bits, 128));
         bits = Laid(bits, l);
         TRaster colour;
         ASSERT_TRUE(ConvertRaster(bits, colour, pf24RGB));
         Append(out, colour);
         for (int x0 : {3, 8}) {  // a start inside a byte and on one
           if (x0 >= w) break;
           TBytes row(3 * size_t(w - x0));
           for (int y = 0; y < h; ++y) {
             bits.GetRow24(y, x0, w - x0, row.data());
             out.insert(out.end(), row.begin(), row.end());
           }
         }
         Apply(out, bits, [](TImageProc& p) { p.ConvertTo24Bit(); });
       }},
      {"local thresholds", 9,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 300), l);
         for (TThreshMode mode : {tmMean, tmMedian, tmMeanMinMax})
           for (int win : {3, 8, 25})
             for (int offset : {0, 6, -9}) {
               // A tag before each result, for example mode * 10000 + 2506 for window 25 and
               // offset 6. It is the same in both runs and only marks which settings the following
               // bytes belong to.
               AppendInt(out, int(mode) * 10000 + win * 100 + offset);
               Apply(out, img,
                     [&](TImageProc& p) { p.ConvertToBWLocalThreshold(win, mode, offset); });
             }
       }},
      // Windows of more than 127 rows: the median on 8-bit column
      // histograms without the tracking row.
      {"local thresholds, tall windows", 140,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 350), l);
         // With 140 rows, a window of 130 still fits inside the picture while one of 200 is taller
         // than all of it.
         for (int win : {130, 200})
           for (int offset : {0, -7}) {
             AppendInt(out, win * 100 + offset);
             Apply(out, img,
                   [&](TImageProc& p) { p.ConvertToBWLocalThreshold(win, tmMedian, offset); });
           }
       }},
      {"tone", 3,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 400), l);
         // The last two: saturation factors at the edge of the 32-bit
         // vector path (2^22 = 4194304; 1600000 % gives 4096256), and below -100 %.
         const int bcs[][3] = {{20, 30, 40},    {-50, -20, 150},    {0, 100, -100},
                               {10, -70, 1000}, {-30, 60, 1600000}, {40, 10, -250}};
         for (const auto& s : bcs)
           Apply(out, img,
                 [&](TImageProc& p) { p.AdjustBrightnessContrastSaturation(s[0], s[1], s[2]); });
         // The last two amounts lie far outside the usual range, to reach the clamping at both
         // ends.
         for (double amount : {35.0, -50.0, 10.0, -400.0, 1e6})
           Apply(out, img, [&](TImageProc& p) { p.Contrast(amount); });
       }},
      {"enhancement", 3,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 450), l);
         const double gammaAndSaturation[][2] = {{0.35, 80}, {-0.5, -100}, {2, 1000}};
         for (const auto& g : gammaAndSaturation)
           Apply(out, img, [&](TImageProc& p) { p.AutoEnhance(g[0], int(g[1])); });
       }},
      {"blur", 7,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 500), l);
         for (double radius : {1.0, 3.2}) Apply(out, img, [&](TImageProc& p) { p.Blur(radius); });
         const TRaster grey = Laid(Photo(w, h, uint32_t(w) + 501, pf8g), l);
         Apply(out, grey, [](TImageProc& p) { p.Blur(2.0); });
       }},
      {"palette mapping", 3,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster img = Laid(Photo(w, h, uint32_t(w) + 700), l);
         // 16 colours are the most that four-bit indices can hold, and 17 is the first count
         // beyond that.
         for (int colours : {2, 4, 16, 17}) {
           std::vector<TRGB> pal;
           // The green value wraps as it is cut to a byte: entry 7 has 7 * 37 = 259, which becomes
           // 3.
           for (int i = 0; i < colours; ++i)  // grey ramps make ties
             pal.push_back(
                 TRGB{uint8_t(i * 255 / colours), uint8_t(i * 37), uint8_t(i * 255 / colours)});
           TRaster indices;
           ASSERT_TRUE(MapToPalette(img, pal, indices));
           Append(out, indices);
         }
         Apply(out, img, [](TImageProc& p) { p.ConvertTo(4, dmOrdered); });
         Apply(out, img, [](TImageProc& p) { p.ConvertTo(16, dmOrdered); });
         TRaster paletted;
         ASSERT_TRUE(ConvertRaster(img, paletted, pf8p));
         Append(out, paletted);
       }},
      {"blend rows", 2,
       [](int w, int h, const TLayout& l, TBytes& out) {
         const TRaster src = Laid(Photo(w, h, uint32_t(w) + 800), l);
         const TRaster under = Laid(Photo(w, h, uint32_t(w) + 801), l);
         const TRaster alpha = Photo(w, h, uint32_t(w) + 802, pf8g);
         // Goes through each operation number below the count, so an operation added there is
         // covered without a change here.
         for (int op = 0; op < kRenderOperationCount; ++op)
           for (int t : {255, 128, 0})
             for (bool withAlpha : {false, true}) {
               // Blending writes into its target, so each combination starts again from the
               // untouched lower picture.
               TRaster dst = under;
               for (int y = 0; y < h; ++y)
                 BlendRowFor(op)(src.ScanLine(y), dst.ScanLine(y), size_t(w), t,
                                 withAlpha ? alpha.ScanLine(y) : nullptr, y);
               Append(out, dst);
             }
       }},
      {"quarter turns and mirror", 35,
       [](int w, int h, const TLayout& l, TBytes& out) {
         for (TPixelFormat f : {pf24RGB, pf32RGB, pf8g}) {
           // The format takes part in the seed, and the layout applies to the source only.
           const TRaster img = Laid(Photo(w, h, uint32_t(w) + 600 + f, f), l);
           for (double angle : {90.0, 180.0, 270.0})
             Apply(out, img, [&](TImageProc& p) { p.Rotate(angle, aaFast, 0); });
           for (TFlipDir dir : {fdHorizontal, fdVertical})
             Apply(out, img, [&](TImageProc& p) { p.Flip(dir); });
         }
       }},
      // Both pass orders, one axis alone, shrinking and enlarging, grey,
      // colour and four channels.
      {"resample", 9,
       [](int w, int h, const TLayout& l, TBytes& out) {
         for (TPixelFormat f : {pf24RGB, pf8g, pf32RGB}) {
           const TRaster img = Laid(Photo(w, h, uint32_t(w) + 900 + f, f), l);
           // For a width of 20 these are 11x4 (both shrink), 43x13 (both grow), 21x9 (width only)
           // and 20x3 (height only).
           const int sizes[][2] = {{w / 2 + 1, 4}, {2 * w + 3, 13}, {w + 1, h}, {w, 3}};
           for (const auto& s : sizes)
             for (TResampleFilter filter : {rfAuto, rfTriangle, rfLanczos3}) {
               TRaster r;
               std::string error;
               ASSERT_TRUE(ResampleRaster(img, r, s[0], s[1], filter, error)) << error;
               Append(out, r);
             }
         }
       }},
  };
  return families;
}

// 74 widths, each run in three layouts, make 222 comparisons per family and level.
std::vector<int> Widths() {
  std::vector<int> v;
  for (int w = 1; w <= 70; ++w) v.push_back(w);
  for (int w = 127; w <= 130; ++w) v.push_back(w);
  return v;
}

// First byte where two results differ, or -1.
long FirstDifference(const TBytes& a, const TBytes& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return long(i);
  // If one result is the beginning of the other, the difference is reported at the end of the
  // shorter one.
  return a.size() == b.size() ? -1 : long(n);
}

class SimdVariants : public testing::TestWithParam<TSimdLevel> {};

TEST_P(SimdVariants, MatchThePortablePath) {
  const TSimdLevel level = GetParam();
  // Compares the levels as numbers, which relies on the enumeration being in ascending order of
  // capability.
  if (int(MachineSimdLevel()) < int(level))
    GTEST_SKIP() << SimdLevelName(level) << " is not available on this processor (it has "
                 << SimdLevelName(MachineSimdLevel()) << ")";
  for (const TFamily& family : Families())
    for (int w : Widths())
      for (const TLayout& layout : kLayouts) {
        // Declared outside the two blocks below, so the bytes remain when the scoped levels end.
        TBytes portable, vector;
        {
          // The block matters: the portable setting has to end before the tested level is set for
          // the second run.
          TScopedSimdLevel none(TSimdLevel::None);
          family.run(w, family.height, layout, portable);
        }
        {
          TScopedSimdLevel at(level);
          // If the level did not take effect, the second run could repeat the portable path and
          // the comparison would pass without testing anything.
          ASSERT_EQ(SimdLevel(), level);
          family.run(w, family.height, layout, vector);
        }
        // Two empty results would compare equal, for instance if a family stopped at its first
        // assertion in both runs.
        ASSERT_FALSE(portable.empty());
        const long at = FirstDifference(portable, vector);
        ASSERT_EQ(at, -1) << family.name << ", width " << w << ", " << layout.name
                          << " rows: results differ from byte " << at << " of " << portable.size();
      }
  // The scoped levels inside the loop have ended, so the level is set once more before the feature
  // queries. Lacking VBMI or VNNI only prints a note and does not fail the test.
  TScopedSimdLevel at(level);
  if (level == TSimdLevel::Avx512 && !(SimdHasAvx512Vbmi() && SimdHasAvx512Vnni()))
    std::printf("note: this processor lacks AVX-512%s%s; those variants were not run\n",
                SimdHasAvx512Vbmi() ? "" : " VBMI", SimdHasAvx512Vnni() ? "" : " VNNI");
}

// The portable level is not in the list because it is the reference that each of the others is
// compared with.
INSTANTIATE_TEST_SUITE_P(Levels, SimdVariants,
                         testing::Values(TSimdLevel::Sse, TSimdLevel::Avx2, TSimdLevel::Avx512),
                         [](const testing::TestParamInfo<TSimdLevel>& aInfo) {
                           // GoogleTest takes only letters, digits and underscores in a parameter
                           // name, so the level names must keep to these.
                           return std::string(SimdLevelName(aInfo.param));
                         });

}  // namespace
