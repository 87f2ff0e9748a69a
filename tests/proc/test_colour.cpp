// Palette choice, nearest mapping and ConvertTo / ConvertTo24Bit, with a
// quality check of the four-colour palette on a real photo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/bilevel.h"
#include "proc/imageproc.h"
#include "proc/quantize.h"

namespace {

using qbtest::SamePixels;

// Linear scan for the entry with the smallest squared RGB distance, used as the expected answer
// for the real matcher. The strict comparison keeps the lowest index on a tie: with greys 0, 16
// and 8, grey 4 is 48 away from both index 0 and index 2, and 0 is returned. An empty palette also
// returns 0, so callers need entries before they index with the result.
int BruteNearest(const std::vector<TRGB>& pal, int r, int g, int b) {
  int best = 0, bestD = std::numeric_limits<int>::max();
  for (int i = 0; i < int(pal.size()); ++i) {
    const int dr = pal[size_t(i)].r - r, dg = pal[size_t(i)].g - g, db = pal[size_t(i)].b - b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

TEST(Quantize, GreyImageWithMoreGreysThanAskedGetsEvenlySpacedGreys) {
  TRaster img;  // all 256 greys
  img.Allocate(64, 4, pf8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) img.ScanLine(y)[x] = uint8_t(y * 64 + x);
  for (int n : {3, 4, 7, 255}) {
    const std::vector<TRGB> pal = QuantizePalette(img, n);
    ASSERT_EQ(int(pal.size()), n);
    for (int i = 0; i < n; ++i) {
      // The ramp steps by 256 / n and truncates, so 3 colours give 0, 85 and 170, and 255 colours
      // end at 254. White is in none of these ramps.
      const uint8_t g = uint8_t(int(256.0 / n * i));
      EXPECT_EQ(pal[size_t(i)], (TRGB{g, g, g})) << n << " " << i;
    }
  }
  // Through ConvertTo(4): every pixel becomes the nearest of 0, 64, 128, 192.
  TRaster work;
  ASSERT_TRUE(ConvertRaster(img, work, pf24RGB));
  TImageProc proc;
  proc.AttachRaster(&work);
  proc.ConvertTo(4, dmThreshold);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) {
      // Adding 31 rather than 32 sends the midpoint down: 32 gives 63 / 64 = 0, while 33 gives 64.
      // Grey 255 would come out as 256, hence the cap at the top entry, 192.
      const int v = y * 64 + x, want = std::min(192, (v + 31) / 64 * 64);  // ties: the lower entry
      EXPECT_EQ(work.GetPixelRGB(x, y), uint32_t(want * 0x010101)) << v;
    }
}

TEST(Quantize, FewColoursComeBeforeTheGreyRule) {
  // A black-and-white picture has fewer colours than asked: it keeps them,
  // and ConvertTo(4) leaves it as it is (white stays 255, not 192).
  TRaster img;
  img.Allocate(9, 5, pf24RGB);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) img.SetPixelRGB(x, y, (x * 3 + y) % 4 ? 0xFFFFFF : 0x000000);
  EXPECT_EQ(QuantizePalette(img, 4), (std::vector<TRGB>{RGBOf(0x000000), RGBOf(0xFFFFFF)}));
  TRaster work = img;
  TImageProc proc;
  proc.AttachRaster(&work);
  proc.ConvertTo(4, dmThreshold);
  EXPECT_TRUE(SamePixels(work, img));
  // Three greys asked of an image with exactly three: its own, not the ramp.
  TRaster grey;
  grey.Allocate(3, 1, pf8g);
  // Three colours for three asked still counts as few enough; the even ramp would have been 0, 85,
  // 170.
  grey.ScanLine(0)[0] = 10, grey.ScanLine(0)[1] = 200, grey.ScanLine(0)[2] = 250;
  EXPECT_EQ(QuantizePalette(grey, 3),
            (std::vector<TRGB>{{10, 10, 10}, {200, 200, 200}, {250, 250, 250}}));
}

TEST(Quantize, FewColoursAreKeptExactly) {
  TRaster img;
  img.Allocate(6, 4, pf24RGB);
  const uint32_t cols[3] = {0x102030, 0xFF0000, 0x00A0FF};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) img.SetPixelRGB(x, y, cols[(x + y) % 3]);
  const std::vector<TRGB> pal = QuantizePalette(img, 5);
  ASSERT_EQ(pal.size(), 3u);
  EXPECT_EQ(pal[0], RGBOf(0x00A0FF));  // ascending 0xRRGGBB
  EXPECT_EQ(pal[1], RGBOf(0x102030));
  EXPECT_EQ(pal[2], RGBOf(0xFF0000));
  TRaster idx;
  ASSERT_TRUE(MapToPalette(img, pal, idx));
  ASSERT_EQ(idx.PixelFormat(), pf8p);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(ToRGB(pal[idx.ScanLine(y)[x]]), cols[(x + y) % 3]);
  EXPECT_TRUE(QuantizePalette(TRaster(), 4).empty());
  EXPECT_FALSE(MapToPalette(img, {}, idx));
}

TEST(Quantize, BothQuantisersFillThePaletteAndMapToTheNearestEntry) {
  TRaster img;
  qbtest::RandomImage(img, 64, 48, 9);
  // The counts run past the ceiling of 1024 entries: 5000 asked may yield at most 1024. Up to 256
  // the palette must be filled exactly; above that only the upper bound is checked.
  for (int n : {1, 4, 16, 127, 128, 256, 1024, 5000}) {
    const std::vector<TRGB> pal = QuantizePalette(img, n);
    ASSERT_FALSE(pal.empty());
    EXPECT_LE(int(pal.size()), std::min(n, 1024));
    if (n <= 256) {
      EXPECT_EQ(int(pal.size()), n);
    }
    TPaletteMatcher mapper(pal);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const TRGB c = RGBOf(img.GetPixelRGB(x, y));
        ASSERT_EQ(mapper.Nearest(c.r, c.g, c.b), BruteNearest(pal, c.r, c.g, c.b)) << n;
      }
  }
  // Exhaustive over a coarse grid of colours, ties included.
  const std::vector<TRGB> pal = {RGBOf(0x000000), RGBOf(0x101010), RGBOf(0x080808),
                                 RGBOf(0xFF00FF), RGBOf(0x7F7F7F), RGBOf(0x808080)};
  // 0x080808 stands in the list after both of its neighbours, so a tie has a wrong answer to fall
  // into. Colour (0, 5, 7) has squared distance 74 to index 0 and to index 2, and index 0 must
  // win.
  TPaletteMatcher mapper(pal);
  for (int r = 0; r < 256; r += 3)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 7)
        ASSERT_EQ(mapper.Nearest(r, g, b), BruteNearest(pal, r, g, b));
}

TEST(ConvertTo, DitherMethodMattersOnlyBelowThreeColours) {
  TRaster img;
  qbtest::RandomImage(img, 33, 21, 5);
  TRaster a = img, b = img;
  TImageProc pa, pb;
  pa.AttachRaster(&a);
  pb.AttachRaster(&b);
  pa.ConvertTo(4, dmOrdered);
  pb.ConvertTo(4, dmThreshold);
  EXPECT_EQ(a.PixelFormat(), pf24RGB);
  EXPECT_TRUE(SamePixels(a, b));

  // Two colours by threshold: the automatic-level 1-bit image.
  TRaster t = img, want;
  // The expected image is built straight from the bilevel functions, so this checks which function
  // and which level ConvertTo picks, not the thresholding itself.
  ASSERT_TRUE(ThresholdTo1Bit(img, want, AutoThresholdLevel(img)));
  pa.AttachRaster(&t);
  pa.ConvertTo(2, dmThreshold);
  EXPECT_TRUE(SamePixels(t, want));
  TRaster o = img, wantO;
  ASSERT_TRUE(OrderedDitherTo1Bit(img, wantO));
  pa.AttachRaster(&o);
  pa.ConvertTo(1, dmOrdered);
  EXPECT_TRUE(SamePixels(o, wantO));
}

TEST(ConvertTo, FourColourPictureIsUnchanged) {
  TRaster img;
  img.Allocate(16, 9, pf24RGB);
  const uint32_t cols[4] = {0xE02020, 0x20E020, 0x2020E0, 0xF0F0F0};
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 16; ++x) img.SetPixelRGB(x, y, cols[(x / 4 + y / 3) % 4]);
  TRaster work = img;
  // The tests here that read undo state pass the raster to the constructor as well as attaching
  // it; those that look only at the raster attach it alone.
  TImageProc proc(&work);
  proc.AttachRaster(&work);
  proc.ConvertTo(4, dmThreshold);
  EXPECT_TRUE(SamePixels(work, img));
  EXPECT_EQ(proc.UndoCaptions(0), "ConvertTo 4");
}

// Every pixel becomes its nearest palette entry (lowest index of equally
// near ones), on widths 1..70 and 130 (runs of 64 pixels and tails), with
// colour pictures and grey ramps (whose even palette makes ties).
TEST(ConvertTo, EveryWidthMapsToTheNearestEntry) {
  std::vector<int> widths;
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  widths.push_back(130);
  for (int w : widths)
    for (int n : {3, 4, 16, 40})
      for (bool grey : {false, true}) {
        TRaster img;
        qbtest::RandomImage(img, w, 3, uint32_t(w * 11 + n));
        if (grey)  // every grey of 0..255 somewhere, so the even ramp is chosen
          for (int y = 0; y < 3; ++y)
            for (int x = 0; x < w; ++x)
              img.SetPixelRGB(x, y, uint32_t((x * 3 + y) * 37 % 256) * 0x010101u);
        // The palette is taken from the untouched image. ConvertTo works out its own from an equal
        // copy, so the check relies on equal pixels giving an equal palette.
        const std::vector<TRGB> pal = QuantizePalette(img, n);
        TRaster work = img;
        TImageProc proc;
        proc.AttachRaster(&work);
        proc.ConvertTo(n, dmThreshold);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < w; ++x) {
            const TRGB c = RGBOf(img.GetPixelRGB(x, y));
            ASSERT_EQ(work.GetPixelRGB(x, y), ToRGB(pal[size_t(BruteNearest(pal, c.r, c.g, c.b))]))
                << w << " wide, " << n << " colours, grey " << grey << " at " << x << "," << y;
          }
      }
}

TEST(ConvertTo, AboveTheRangeRecordsUndoOnly) {
  TRaster img;
  qbtest::RandomImage(img, 10, 10, 2);
  TRaster work = img;
  TImageProc proc(&work);
  proc.AttachRaster(&work);
  proc.ConvertTo(1025, dmThreshold);
  EXPECT_TRUE(SamePixels(work, img));
  EXPECT_EQ(proc.GetUndoCount(), 1);
  EXPECT_EQ(proc.UndoCaptions(0), "ConvertTo 1025");
}

TEST(ConvertTo24Bit, OnlyOneBitImagesTurnBlackAndWhite) {
  TRaster img;
  qbtest::RandomImage(img, 11, 4, 2);
  TRaster work = img;
  TImageProc proc(&work);
  proc.AttachRaster(&work);
  proc.ConvertTo24Bit();  // 24-bit: left as it is, no entry
  EXPECT_TRUE(SamePixels(work, img));
  EXPECT_EQ(proc.GetUndoCount(), 0);
  ASSERT_TRUE(work.SetPixelFormat(pf1g));
  const TRaster bits = work;
  proc.ConvertTo24Bit();
  ASSERT_EQ(work.PixelFormat(), pf24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 11; ++x) {
      // The leftmost pixel is the top bit of its byte: x = 10 is in byte 1, shifted right by 5. A
      // set bit is white.
      const bool on = (bits.ScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1;
      EXPECT_EQ(work.GetPixelRGB(x, y), on ? 0xFFFFFFu : 0u);
    }
}

// ---- quality on a real photo ---------------------------------------------------------------

bool LoadSamplePhoto(TRaster& aOut) {
  const std::string path = qbtest::SourceDir() + "/data/sample/astronaut.jpg";
  const std::string cmd = "djpeg -pnm '" + path + "' 2>/dev/null";
  // The shell starts even when djpeg is missing, so popen can succeed and the failure then shows
  // up as a header that cannot be read.
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return false;
  int w = 0, h = 0, maxv = 0;
  char magic[3] = {};
  // A P6 stream is the magic, width, height and maximum, one whitespace byte, then raw samples.
  // The fgetc takes that single byte; without it each sample would be read one place off. The &&
  // order allocates only after both sizes are known to be positive.
  bool ok = std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxv) == 4 &&
            std::string(magic) == "P6" && maxv == 255 && w > 0 && h > 0 && std::fgetc(f) != EOF &&
            aOut.Allocate(w, h, pf24RGB);
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int y = 0; ok && y < h; ++y) {
    ok = std::fread(row.data(), 1, row.size(), f) == row.size();
    uint8_t* d = aOut.ScanLine(y);
    for (int x = 0; ok && x < w; ++x) {
      // The stream has red first and the raster blue first, so the outer two bytes swap: FF 00 00
      // is stored as 00 00 FF.
      d[3 * x] = row[size_t(3 * x + 2)];
      d[3 * x + 1] = row[size_t(3 * x + 1)];
      d[3 * x + 2] = row[size_t(3 * x)];
    }
  }
  pclose(f);
  return ok;
}

// Sums the squared differences of the three channels and divides by pixels, not by samples: one
// pixel off by 1, 2 and 2 adds 9. KMeansError uses the same unit, which makes the two figures
// comparable. Both rasters must be 24-bit, and b at least as large as a.
double MeanSquaredError(const TRaster& a, const TRaster& b) {
  double e = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int i = 0; i < a.Width() * 3; ++i) {
      const double d = double(a.ScanLine(y)[i]) - b.ScanLine(y)[i];
      e += d * d;
    }
  return e / (double(a.Width()) * a.Height());
}

// Lloyd's k-means on every pixel until no assignment changes, from k-means++
// seeds; the best of several seeds.
double KMeansError(const TRaster& img, int k) {
  const int n = img.Width() * img.Height();
  std::vector<double> px(size_t(n) * 3);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      for (int c = 0; c < 3; ++c)
        px[(size_t(y) * img.Width() + x) * 3 + c] = img.ScanLine(y)[3 * x + c];
  double best = std::numeric_limits<double>::max();
  // Each start can settle in a different local minimum, so the lowest error of the four is kept;
  // fixed seeds make the run repeatable.
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::vector<double> cen;
    std::vector<double> dist(size_t(n), std::numeric_limits<double>::max());
    int first = int(rng() % uint32_t(n));
    cen.insert(cen.end(), &px[size_t(first) * 3], &px[size_t(first) * 3] + 3);
    while (int(cen.size()) < k * 3) {
      double total = 0;
      const double* c = &cen[cen.size() - 3];
      for (int i = 0; i < n; ++i) {
        const double* p = &px[size_t(i) * 3];
        const double d = (p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                         (p[2] - c[2]) * (p[2] - c[2]);
        // Only the newest centre is measured, because dist already holds the smallest squared
        // distance to the earlier ones.
        dist[size_t(i)] = std::min(dist[size_t(i)], d);
        total += dist[size_t(i)];
      }
      // A pixel is drawn with probability proportional to its squared distance: for distances 0,
      // 9, 1 and a pick of 5, subtracting 0 and then 9 goes below zero at the second pixel. If
      // rounding leaves pick above zero to the end, the last pixel stands.
      double pick = std::uniform_real_distribution<double>(0, total)(rng);
      int chosen = n - 1;
      for (int i = 0; i < n; ++i) {
        pick -= dist[size_t(i)];
        if (pick <= 0) {
          chosen = i;
          break;
        }
      }
      cen.insert(cen.end(), &px[size_t(chosen) * 3], &px[size_t(chosen) * 3] + 3);
    }
    // -1 matches no centre, so the first pass counts as changed and moves the seeds.
    std::vector<int> assign(size_t(n), -1);
    double err = 0;
    for (int iter = 0; iter < 300; ++iter) {
      bool changed = false;
      // Four slots per centre: three channel sums and a pixel count.
      std::vector<double> acc(size_t(k) * 4, 0);
      err = 0;
      for (int i = 0; i < n; ++i) {
        const double* p = &px[size_t(i) * 3];
        int bi = 0;
        double bd = std::numeric_limits<double>::max();
        for (int j = 0; j < k; ++j) {
          const double* c = &cen[size_t(j) * 3];
          const double d = (p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                           (p[2] - c[2]) * (p[2] - c[2]);
          if (d < bd) {
            bd = d;
            bi = j;
          }
        }
        err += bd;
        if (assign[size_t(i)] != bi) {
          assign[size_t(i)] = bi;
          changed = true;
        }
        for (int c = 0; c < 3; ++c) acc[size_t(bi) * 4 + c] += p[c];
        acc[size_t(bi) * 4 + 3] += 1;
      }
      // Leaving before the centres move keeps err in step with them.
      if (!changed) break;
      // A centre with no pixels stays where it is, which avoids dividing by a zero count.
      for (int j = 0; j < k; ++j)
        if (acc[size_t(j) * 4 + 3] > 0)
          for (int c = 0; c < 3; ++c)
            cen[size_t(j) * 3 + c] = acc[size_t(j) * 4 + c] / acc[size_t(j) * 4 + 3];
    }
    best = std::min(best, err / n);
  }
  return best;
}

TEST(ConvertTo, FourColourPaletteIsCloseToConvergedKMeansOnAPhoto) {
  TRaster photo;
  if (!LoadSamplePhoto(photo)) GTEST_SKIP() << "data/sample/astronaut.jpg or djpeg not available";
  TRaster work = photo;
  TImageProc proc;
  proc.AttachRaster(&work);
  proc.ConvertTo(4, dmThreshold);
  const double ours = MeanSquaredError(photo, work);
  const double kmeans = KMeansError(photo, 4);
  RecordProperty("ours", std::to_string(ours));
  RecordProperty("kmeans", std::to_string(kmeans));
  std::printf("four-colour MSE: palette %.2f, k-means %.2f\n", ours, kmeans);
  // Up to 5 percent worse passes, so a k-means error of 100 allows 105; a lower error passes too.
  EXPECT_LE(ours, kmeans * 1.05);
}

}  // namespace
