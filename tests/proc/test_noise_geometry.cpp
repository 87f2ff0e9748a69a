// Speck removal fixtures, rotation and flips, and every operation on odd
// inputs (empty, 1 x 1, one row, one column, every pixel format).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "proc/imageproc.h"

namespace {

using qbtest::SamePixels;

// A 1-bit picture from text rows: '#' black, '.' white.
TRaster Bits(const std::vector<std::string>& rows) {
  // The first row sets the width, so rows must hold at least one string and the others must be at
  // least as long.
  TRaster r;
  r.Allocate(int(rows[0].size()), int(rows.size()), pf1g);
  r.Fill(1);
  // The raster starts all white and '#' clears its bit, counted from the top of the byte: x = 10
  // clears 0x20 in byte 1.
  for (int y = 0; y < int(rows.size()); ++y)
    for (int x = 0; x < int(rows[0].size()); ++x)
      if (rows[size_t(y)][size_t(x)] == '#') r.ScanLine(y)[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  return r;
}

std::vector<std::string> Text(const TRaster& r) {
  std::vector<std::string> out;
  for (int y = 0; y < r.Height(); ++y) {
    std::string s;
    // The reverse of Bits: a set bit is '.'. Only the first Width() bits of a row are read, so
    // padding stays out of the comparison.
    for (int x = 0; x < r.Width(); ++x)
      s += (r.ScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1 ? '.' : '#';
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> Denoise(const std::vector<std::string>& rows, int iterations = 10,
                                 bool invert = false) {
  TRaster img = Bits(rows);
  TImageProc proc;
  proc.AttachRaster(&img);
  proc.RemoveNoise(iterations, invert);
  return Text(img);
}

TEST(RemoveNoise, RemovesSpecksOfBothColours) {
  // The white half holds a single black pixel, a side-by-side pair and a diagonal pair; the black
  // half holds a single white pixel and a diagonal white pair.
  const std::vector<std::string> in = {
      "..........##########", ".#........##########", "..........###.######",
      "....##....##########", "..........#.########", "..........##.#######",
      "......#...##########", ".......#..##########", "..........##########",
  };
  const std::vector<std::string> want = {
      "..........##########", "..........##########", "..........##########",
      "..........##########", "..........##########", "..........##########",
      "..........##########", "..........##########", "..........##########",
  };
  EXPECT_EQ(Denoise(in), want);
  // Every speck goes in one pass, and none touches the picture's edge, so swapping the outside
  // colour makes no difference.
  EXPECT_EQ(Denoise(in, 1, true), want);
}

TEST(RemoveNoise, KeepsLinesCornersAndEdges) {
  // Line ends are the delicate case. The diagonal's top pixel at (10, 2) has one black neighbour,
  // (11, 3), but that one has two, so neither counts as a speck.
  const std::vector<std::string> in = {
      "....................", ".######.............", "..........#.........",
      "..#........#........", "..#.........#.......", "..####.......#......",
      "....................", "..........######....", "..........######....",
      "..........######....", "..........######....", "....................",
  };
  EXPECT_EQ(Denoise(in), in);
  // The same picture inverted: white lines in black.
  std::vector<std::string> inv = in;
  for (std::string& s : inv)
    for (char& c : s) c = c == '#' ? '.' : '#';
  // The invert flag stays off, so outside still counts as white although the picture's border is
  // now black.
  EXPECT_EQ(Denoise(inv), inv);
}

// The speck rule pixel by pixel: per pass, a pixel flips when no
// neighbour has its colour, or exactly one has and that one (inside the
// picture) has no other; outside counts as white (as black when inverted);
// passes stop early when one changes nothing.
std::vector<std::string> PlainDenoise(std::vector<std::string> rows, int iterations, bool invert) {
  const int h = int(rows.size()), w = int(rows[0].size());
  const char outside = invert ? '#' : '.';
  // Positions beyond the picture yield the outside colour instead of being indexed, which lets the
  // neighbour loops run over the edges.
  auto at = [&](const std::vector<std::string>& r, int x, int y) {
    return x < 0 || y < 0 || x >= w || y >= h ? outside : r[size_t(y)][size_t(x)];
  };
  // Counts the same-coloured pixels among the eight neighbours and leaves the last one found in
  // px, py; that position identifies the partner only when the count is 1. The pixel x, y itself
  // must lie inside, as it is indexed directly.
  auto partners = [&](const std::vector<std::string>& r, int x, int y, int& px, int& py) {
    int n = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if ((dx || dy) && at(r, x + dx, y + dy) == r[size_t(y)][size_t(x)]) {
          ++n;
          px = x + dx;
          py = y + dy;
        }
    return n;
  };
  for (int it = 0; it < iterations; ++it) {
    // Decisions read rows and write next, so both halves of a pair see each other and flip in the
    // same pass, and no flip affects a pixel visited later in it.
    std::vector<std::string> next = rows;
    bool changed = false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int px = 0, py = 0, qx, qy;
        const int n = partners(rows, x, y, px, py);
        const bool inside = px >= 0 && py >= 0 && px < w && py < h;
        // inside is tested before partners is called on px, py, because partners indexes that
        // position without a range check. Two touching black pixels on their own each count 1 and
        // both go; in a row of three the middle one counts 2, so the ends stay.
        if (n == 0 || (n == 1 && inside && partners(rows, px, py, qx, qy) == 1)) {
          next[size_t(y)][size_t(x)] = rows[size_t(y)][size_t(x)] == '#' ? '.' : '#';
          changed = true;
        }
      }
    rows = next;
    if (!changed) break;
  }
  return rows;
}

TEST(RemoveNoise, MatchesPlainRuleOnRandomPictures) {
  std::mt19937 rng(5);
  std::vector<int> widths;
  // These widths end rows at every bit position within a byte and pass 64 and 128 pixels.
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  widths.push_back(130);
  for (int w : widths)
    for (int h : {1, 2, 9}) {
      std::vector<std::string> rows(size_t(h), std::string(size_t(w), '.'));
      const unsigned density = 1 + rng() % 5;  // from sparse specks to busy noise
      for (std::string& r : rows)
        for (char& c : r) c = rng() % 10 < density ? '#' : '.';
      // One pass checks the rule itself; ten also checks that later passes work on the result of
      // earlier ones, up to the early stop.
      for (int iterations : {1, 10})
        for (bool invert : {false, true})
          ASSERT_EQ(Denoise(rows, iterations, invert), PlainDenoise(rows, iterations, invert))
              << w << "x" << h << " iterations " << iterations << " invert " << invert;
    }
}

TEST(RemoveNoise, ZeroIterationsAndOtherFormats) {
  const std::vector<std::string> speck = {"...", ".#.", "..."};
  EXPECT_EQ(Denoise(speck, 0), speck);
  EXPECT_EQ(Denoise(speck, 1), (std::vector<std::string>{"...", "...", "..."}));
  // A 24-bit image is turned into 1 bit first.
  TRaster img;
  img.Allocate(70, 3, pf24RGB);
  img.Fill(0xFFFFFF);
  // x = 65 falls in the ninth byte of the 1-bit row, at bit 0x40, so the speck sits in the short
  // tail past 64 pixels.
  img.SetPixelRGB(65, 1, 0);
  TImageProc proc;
  proc.AttachRaster(&img);
  proc.RemoveNoise(2, false);
  ASSERT_EQ(img.PixelFormat(), pf1g);
  for (int x = 0; x < 70; ++x) EXPECT_TRUE((img.ScanLine(1)[x >> 3] >> (7 - (x & 7))) & 1) << x;
}

// ---- rotation and flips -------------------------------------------------------------------

TRaster Sample(TPixelFormat f, int w = 7, int h = 5, bool alpha = true) {
  TRaster r;
  qbtest::RandomImage(r, w, h, 21);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // raster cannot do.
  EXPECT_TRUE(r.SetPixelFormat(f));
  if (alpha) {
    TRaster* a = r.AlphaChannel();
    // For the default 7 x 5 the values run up to 6 * 30 + 4 = 184 and are all distinct, so a
    // misplaced alpha sample shows; wider samples wrap at 256.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) a->ScanLine(y)[x] = uint8_t(x * 30 + y);
  }
  return r;
}

TEST(Geometry, FourQuarterTurnsAndTwoFlipsGiveTheOriginal) {
  for (int f = pf1g; f < kPixelFormatCount; ++f) {
    const TRaster orig = Sample(TPixelFormat(f));
    TRaster img = orig;
    TImageProc proc;
    proc.AttachRaster(&img);
    for (int i = 0; i < 4; ++i) {
      proc.Rotate(90, aaFast, 0);
      // The 7 x 5 picture becomes 5 x 7 after each odd turn and goes back after each even one.
      EXPECT_EQ(img.Width(), i % 2 == 0 ? 5 : 7);
    }
    std::string why;
    EXPECT_TRUE(SamePixels(img, orig, &why)) << PixelFormatName(TPixelFormat(f)) << " " << why;
    EXPECT_TRUE(SamePixels(*img.AlphaChannelOrNull(), *orig.AlphaChannelOrNull()));
    for (TFlipDir d : {fdHorizontal, fdVertical}) {
      proc.Flip(d);
      proc.Flip(d);
      EXPECT_TRUE(SamePixels(img, orig, &why)) << PixelFormatName(TPixelFormat(f)) << " " << why;
    }
    proc.Rotate(-90, aaFast, 0);
    proc.Rotate(270, aaFast, 0);
    proc.Rotate(180, aaFast, 0);
    EXPECT_TRUE(SamePixels(img, orig)) << PixelFormatName(TPixelFormat(f));
  }
}

TEST(Geometry, DirectionsOfTurnsAndFlips) {
  const TRaster orig = Sample(pf24RGB, 4, 3, false);
  auto px = [](const TRaster& r, int x, int y) { return r.GetPixelRGB(x, y); };
  {
    TRaster img = orig;
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.Rotate(90, aaFast, 0);  // counter-clockwise: the top-right corner goes to the top-left
    ASSERT_EQ(img.Width(), 3);
    ASSERT_EQ(img.Height(), 4);
    // The corners fix the direction: a clockwise turn would put the bottom-left pixel (0, 2) here
    // instead.
    EXPECT_EQ(px(img, 0, 0), px(orig, 3, 0));
    EXPECT_EQ(px(img, 0, 3), px(orig, 0, 0));
    EXPECT_EQ(px(img, 2, 3), px(orig, 0, 2));
  }
  {
    TRaster img = orig;
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.Rotate(-90, aaFast, 0);  // "Rotate 90 CW": the top-left corner goes to the top-right
    EXPECT_EQ(px(img, 2, 0), px(orig, 0, 0));
    EXPECT_EQ(px(img, 0, 0), px(orig, 0, 2));
  }
  {
    TRaster img = orig;
    TImageProc proc;
    proc.AttachRaster(&img);
    proc.Flip(fdHorizontal);  // left and right swap
    EXPECT_EQ(px(img, 0, 1), px(orig, 3, 1));
    // Undoes the first flip, so the check after the vertical flip sees that flip alone: row 0
    // comes from row 2 of 3.
    proc.Flip(fdHorizontal);
    proc.Flip(fdVertical);
    EXPECT_EQ(px(img, 1, 0), px(orig, 1, 2));
  }
}

// Quarter and half turns and both flips against a plain pixel-by-pixel
// transcription, on the byte formats the block paths serve (and one they do
// not), over widths 1..70 and heights around the 16-pixel block edges.
TEST(Geometry, TurnsAndFlipsMatchPlainTranscription) {
  for (TPixelFormat f : {pf24RGB, pf32RGB, pf8g, pf16g}) {
    for (int h : {1, 15, 16, 17, 33, 50}) {
      for (int w = 1; w <= 70; ++w) {
        TRaster orig;
        qbtest::RandomImage(orig, w, h, uint32_t(w * 131 + h), f);
        // The formats listed must use whole bytes per pixel; for a 1-bit format this would be 0
        // and the comparison below would pass without reading anything.
        const int bpp = orig.BitCount() / 8;
        auto at = [&](const TRaster& r, int x, int y) {
          return r.ScanLine(y) + size_t(x) * size_t(bpp);
        };
        for (int angle : {90, 180, 270, 0, -1}) {  // 0, -1: horizontal and vertical flip
          TRaster img = orig;
          TImageProc proc;
          proc.AttachRaster(&img);
          if (angle > 0)
            proc.Rotate(angle, aaFast, 0);
          else
            proc.Flip(angle == 0 ? fdHorizontal : fdVertical);
          const bool swap = angle == 90 || angle == 270;
          ASSERT_EQ(img.Width(), swap ? h : w);
          ASSERT_EQ(img.Height(), swap ? w : h);
          // Ends both pixel loops at the first mismatch, so a broken case reports one pixel
          // instead of thousands.
          bool same = true;
          for (int y = 0; y < img.Height() && same; ++y)
            for (int x = 0; x < img.Width() && same; ++x) {
              // sx, sy is the source of the target pixel x, y. In a 90 degree turn of a 4 x 3
              // picture, target (0, 0) reads (3, 0) and target (2, 3) reads (0, 2).
              int sx = x, sy = y;
              if (angle == 90) {
                sx = w - 1 - y;
                sy = x;
              }  // counter-clockwise
              else if (angle == 270) {
                sx = y;
                sy = h - 1 - x;
              } else if (angle == 180) {
                sx = w - 1 - x;
                sy = h - 1 - y;
              } else if (angle == 0)
                sx = w - 1 - x;
              else
                sy = h - 1 - y;
              same = std::memcmp(at(img, x, y), at(orig, sx, sy), size_t(bpp)) == 0;
              EXPECT_TRUE(same) << PixelFormatName(f) << " " << w << "x" << h << " angle " << angle
                                << " at " << x << "," << y;
            }
        }
      }
    }
  }
}

TEST(Geometry, ZeroAndFreeAngles) {
  const TRaster orig = Sample(pf24RGB, 40, 20, false);
  TRaster img = orig;
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  proc.Rotate(0, aaFast, 0);
  proc.Rotate(360, aaFast, 0);
  EXPECT_TRUE(SamePixels(img, orig));
  // Two calls but one entry: the turn by 0 records nothing, while 360 leaves the pixels alone and
  // still records itself.
  EXPECT_EQ(proc.GetUndoCount(), 1);
  EXPECT_EQ(proc.UndoCaptions(0), "Rotate 360.000000");

  for (TAntialiasMode aa : {aaFast, aaBilinear}) {
    TRaster r = orig;
    TImageProc p;
    p.AttachRaster(&r);
    p.Rotate(45, aa, 0x00FF00);
    // Enclosing size: (40 + 20) / sqrt 2 = 42.43 -> 43 both ways.
    EXPECT_EQ(r.Width(), 43);
    EXPECT_EQ(r.Height(), 43);
    EXPECT_EQ(r.PixelFormat(), pf24RGB);
    EXPECT_EQ(r.GetPixelRGB(0, 0), 0x00FF00u);  // uncovered corner
    EXPECT_EQ(r.GetPixelRGB(42, 42), 0x00FF00u);
  }
  // The centre pixel of an odd square stays where it is at any angle.
  TRaster sq = Sample(pf24RGB, 9, 9, false);
  // By the enclosing size rule above, 9 * (0.866 + 0.5) = 12.29 becomes 13, whose middle pixel is
  // 13 / 2 = 6.
  const uint32_t centre = sq.GetPixelRGB(4, 4);
  TImageProc p;
  p.AttachRaster(&sq);
  p.Rotate(30, aaFast, 0);
  EXPECT_EQ(sq.GetPixelRGB(sq.Width() / 2, sq.Height() / 2), centre);
}

// ---- every operation on odd inputs --------------------------------------------------------

TEST(OddInput, EveryOperationOnTinyEmptyAndEveryFormat) {
  // Ordinary calls are mixed with extreme arguments: zero and negative radii, an infinite blur, a
  // NaN angle. What is checked is emptiness, the undo count and the undone pixels, not the picture
  // each call produces.
  const std::vector<std::pair<const char*, std::function<void(TImageProc&)>>> ops = {
      {"threshold", [](TImageProc& p) { p.ConvertToBWThreshold(-1); }},
      {"entropy", [](TImageProc& p) { p.ConvertToBWThreshold(-2); }},
      {"local0", [](TImageProc& p) { p.ConvertToBWLocalThreshold(0, tmMean, 4); }},
      {"localMean", [](TImageProc& p) { p.ConvertToBWLocalThreshold(7, tmMean, 4); }},
      {"localMedian", [](TImageProc& p) { p.ConvertToBWLocalThreshold(7, tmMedian, 4); }},
      {"localMinMax", [](TImageProc& p) { p.ConvertToBWLocalThreshold(7, tmMeanMinMax, 4); }},
      {"localNeg", [](TImageProc& p) { p.ConvertToBWLocalThreshold(-5, tmMedian, 0); }},
      {"bcs", [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(150, 300, -300); }},
      {"contrast", [](TImageProc& p) { p.Contrast(35); }},
      {"contrastNeg", [](TImageProc& p) { p.Contrast(-1e9); }},
      {"autoEnhance", [](TImageProc& p) { p.AutoEnhance(0.35, 80); }},
      {"autoEnhanceOdd", [](TImageProc& p) { p.AutoEnhance(-5, -1000); }},
      {"blur", [](TImageProc& p) { p.Blur(3); }},
      {"blurHuge", [](TImageProc& p) { p.Blur(1e300); }},
      {"blurInf", [](TImageProc& p) { p.Blur(HUGE_VAL); }},
      {"noise", [](TImageProc& p) { p.RemoveNoise(10, false); }},
      {"noiseNeg", [](TImageProc& p) { p.RemoveNoise(-1, true); }},
      {"convert4", [](TImageProc& p) { p.ConvertTo(4, dmThreshold); }},
      {"convert256", [](TImageProc& p) { p.ConvertTo(256, dmThreshold); }},
      {"convert2", [](TImageProc& p) { p.ConvertTo(2, dmOrdered); }},
      {"convertNeg", [](TImageProc& p) { p.ConvertTo(-7, dmThreshold); }},
      {"to24", [](TImageProc& p) { p.ConvertTo24Bit(); }},
      {"rot90", [](TImageProc& p) { p.Rotate(90, aaFast, 0); }},
      {"rot180", [](TImageProc& p) { p.Rotate(-180, aaFast, 0); }},
      {"rot33", [](TImageProc& p) { p.Rotate(33, aaBilinear, 0xFFFFFF); }},
      {"rotNaN", [](TImageProc& p) { p.Rotate(std::nan(""), aaFast, 0); }},
      {"flipH", [](TImageProc& p) { p.Flip(fdHorizontal); }},
      {"flipV", [](TImageProc& p) { p.Flip(fdVertical); }},
  };
  // 2 x 2 is the smallest size here that gets an undo entry; the three before it have a side of 1,
  // and 65 goes just past 64 pixels.
  const int sizes[][2] = {{1, 1}, {9, 1}, {1, 9}, {2, 2}, {65, 3}};
  for (const auto& [name, op] : ops) {
    {
      TRaster empty;
      TImageProc proc(&empty);
      proc.AttachRaster(&empty);
      op(proc);
      EXPECT_TRUE(empty.IsEmpty()) << name;
      EXPECT_EQ(proc.GetUndoCount(), 0) << name;
    }
    for (const auto& sz : sizes)
      for (int f = pf1g; f < kPixelFormatCount; ++f) {
        // Formats with an even number are sampled with alpha and the others without, so both kinds
        // pass through each operation.
        TRaster img = Sample(TPixelFormat(f), sz[0], sz[1], f % 2 == 0);
        TImageProc proc(&img);
        proc.AttachRaster(&img);
        op(proc);
        ASSERT_FALSE(img.IsEmpty()) << name << " " << PixelFormatName(TPixelFormat(f));
        const bool runs =
            std::string(name) != "to24" || f == pf1g;  // ConvertTo24Bit acts on pf1g only
        // A 9 x 1 image is processed but expects 0 entries, as either side below 2 rules one out.
        // The processor is new for each case, so the count belongs to this one call.
        EXPECT_EQ(proc.GetUndoCount(), runs && sz[0] >= 2 && sz[1] >= 2 ? 1 : 0) << name;
        if (proc.GetCanUndo()) {  // the direct frame snapshots after its conversion
          // Copied before Undo, so the expected pixels do not depend on what Undo does with the
          // entry.
          const TRaster snap = *proc.UndoEntryAt(0)->fImage;
          proc.Undo();
          EXPECT_TRUE(SamePixels(img, snap)) << name;
        }
      }
  }
}

}  // namespace
