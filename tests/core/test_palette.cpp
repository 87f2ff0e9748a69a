// The nearest-palette matcher against a plain search (lowest index of
// equally near entries), and its vector row paths against the portable
// ones at every vector level the processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/cpu.h"
#include "core/palette.h"
#include "core/raster.h"

// Failure messages name the level.
void PrintTo(TSimdLevel aLevel, std::ostream* aOut) { *aOut << SimdLevelName(aLevel); }

namespace {

int Brute(const std::vector<TRGB>& aPal, int aR, int aG, int aB) {
  int best = 0, bestD = INT_MAX;
  for (int i = 0; i < int(aPal.size()); ++i) {
    const TRGB c = aPal[size_t(i)];
    const int d = (c.r - aR) * (c.r - aR) + (c.g - aG) * (c.g - aG) + (c.b - aB) * (c.b - aB);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

uint8_t Byte(std::mt19937& aRng) { return uint8_t(aRng()); }

// Random entries, or (aTies) a palette full of ties: pairs mirrored about
// a centre (which is then equally near both), copies of earlier entries,
// and an even grey ramp in between.
std::vector<TRGB> MakePalette(int aCount, bool aTies, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  std::vector<TRGB> pal;
  while (int(pal.size()) < aCount) {
    if (!aTies) {
      pal.push_back(TRGB{Byte(rng), Byte(rng), Byte(rng)});
      continue;
    }
    switch (pal.size() % 4) {
      case 0: {
        const int d = 1 + int(rng() % 40);
        uint8_t m[3];
        for (uint8_t& v : m) v = uint8_t(d + int(rng() % uint32_t(256 - 2 * d)));
        const int axis = int(rng() % 3);
        uint8_t lo[3] = {m[0], m[1], m[2]}, hi[3] = {m[0], m[1], m[2]};
        lo[axis] = uint8_t(lo[axis] - d);
        hi[axis] = uint8_t(hi[axis] + d);
        pal.push_back(
            TRGB{hi[0], hi[1], hi[2]});  // the higher one first: a tie must still go to it
        if (int(pal.size()) < aCount) pal.push_back(TRGB{lo[0], lo[1], lo[2]});
        break;
      }
      case 2:
        pal.push_back(pal[rng() % pal.size()]);
        break;
      default: {
        const uint8_t g = uint8_t(pal.size() * 256 / size_t(aCount));
        pal.push_back(TRGB{g, g, g});
      }
    }
  }
  return pal;
}

// 24-bit query pixels: random colours, every entry, the midpoint of every
// pair of neighbouring entries (a tie when the sums are even), and the
// corners of colour cells.
std::vector<uint8_t> MakeQueries(const std::vector<TRGB>& aPal, int aRandom, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  std::vector<uint8_t> q;
  auto add = [&](int b, int g, int r) { q.insert(q.end(), {uint8_t(b), uint8_t(g), uint8_t(r)}); };
  for (int i = 0; i < aRandom; ++i) add(Byte(rng), Byte(rng), Byte(rng));
  for (size_t i = 0; i < aPal.size(); ++i) {
    const TRGB a = aPal[i], b = aPal[(i + 1) % aPal.size()];
    add(a.b, a.g, a.r);
    add((a.b + b.b) / 2, (a.g + b.g) / 2, (a.r + b.r) / 2);
  }
  for (int i = 0; i < 200; ++i)
    add(int(rng() % 32) * 8 + 7, int(rng() % 32) * 8, int(rng() % 32) * 8 + 7);
  return q;
}

struct TPaletteCase {
  int count;
  bool ties;
};
std::string Name(const TPaletteCase& c) {
  return std::to_string(c.count) + (c.ties ? " entries with ties" : " random entries");
}

constexpr TPaletteCase kPalettes[] = {
    {1, false},  {2, false}, {2, true},    {15, false}, {15, true},    {16, false},  {16, true},
    {17, false}, {17, true}, {256, false}, {256, true}, {1024, false}, {1024, true},
};

TEST(PaletteMatcher, EveryLookupIsThePlainSearchsAnswer) {
  for (const TPaletteCase& c : kPalettes) {
    SCOPED_TRACE(Name(c));
    const std::vector<TRGB> pal = MakePalette(c.count, c.ties, uint32_t(c.count * 2 + c.ties));
    const std::vector<uint8_t> q = MakeQueries(pal, 3000, uint32_t(c.count));
    const size_t n = q.size() / 3;
    std::vector<int> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = Brute(pal, q[3 * i + 2], q[3 * i + 1], q[3 * i]);

    // Twice: the second pass is mostly answered by the colour cache.
    TPaletteMatcher single(pal);
    for (size_t j = 0; j < 2 * n; ++j) {
      const size_t i = j % n;
      ASSERT_EQ(single.Nearest(q[3 * i + 2], q[3 * i + 1], q[3 * i]), want[i]) << "pixel " << i;
      ASSERT_EQ(
          NearestPaletteEntry(pal.data(), int(pal.size()), q[3 * i + 2], q[3 * i + 1], q[3 * i]),
          want[i])
          << "pixel " << i;
    }

    // Rows of 1 to 70 pixels through one fresh matcher each, so the first
    // rows are answered before its cell tables exist and the rest after.
    TPaletteMatcher rows(pal), recolour(pal);
    std::vector<uint8_t> idx(n, 0xEE), colours = q;
    for (size_t at = 0, len = 1; at < n; at += len, len = len % 70 + 1) {
      const size_t k = std::min(len, n - at);
      rows.IndexRow(q.data() + 3 * at, idx.data() + at, k);
      recolour.RecolourRow(colours.data() + 3 * at, k);
    }
    for (size_t i = 0; i < n; ++i) {
      if (c.count <= 256) {
        ASSERT_EQ(idx[i], want[i]) << "pixel " << i;
      }
      const TRGB e = pal[size_t(want[i])];
      ASSERT_EQ((TRGB{colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]}), e) << "pixel " << i;
    }
  }
}

TEST(PaletteMatcher, EmptyAndOverlongPalettes) {
  TPaletteMatcher none({});
  uint8_t px[6] = {1, 2, 3, 4, 5, 6}, idx[2] = {9, 9};
  EXPECT_EQ(none.Nearest(10, 20, 30), 0);
  none.IndexRow(px, idx, 2);
  EXPECT_EQ(idx[0], 0);
  EXPECT_EQ(idx[1], 0);
  none.RecolourRow(px, 2);
  EXPECT_EQ(px[5], 6);
  EXPECT_EQ(NearestPaletteEntry(nullptr, 0, 1, 2, 3), 0);

  // Past 1024 entries the rest is dropped: entry 1100 would be exact.
  std::vector<TRGB> many(1200, TRGB{0, 0, 0});
  many[1100] = TRGB{50, 60, 70};
  TPaletteMatcher cut(many);
  EXPECT_EQ(cut.Palette().size(), 1024u);
  EXPECT_EQ(cut.Nearest(70, 60, 50), 0);
}

// ---- every vector level against the portable paths ----------------------------------

class PaletteLevels : public testing::TestWithParam<TSimdLevel> {};

std::vector<int> Widths() {
  std::vector<int> w;
  for (int i = 1; i <= 70; ++i) w.push_back(i);
  for (int i = 127; i <= 130; ++i) w.push_back(i);
  return w;
}

// What the matcher makes of a picture at the active level: the index rows
// (each followed by guard bytes that must stay), the recoloured picture
// (row padding included, which must stay too), and a copy into a pf8p
// picture at column 3.
struct TRun {
  std::vector<uint8_t> indices;
  TRaster recoloured, copied;
};

TRun MatchAll(const TRaster& aImg, const std::vector<TRGB>& aPal) {
  TRun out;
  const int w = aImg.Width();
  TPaletteMatcher m(aPal), r(aPal);
  out.recoloured = aImg;
  for (int y = 0; y < aImg.Height(); ++y) {
    const size_t at = out.indices.size();
    out.indices.resize(at + size_t(w) + 8, 0xA5);
    m.IndexRow(aImg.ScanLine(y), out.indices.data() + at, size_t(w));
    r.RecolourRow(out.recoloured.ScanLine(y), size_t(w));
  }
  out.copied.Allocate(w + 5, aImg.Height(), pf8p);
  out.copied.SetPalette(aPal.data(), int(aPal.size()));
  out.copied.Fill(0);
  aImg.CopyRectTo(out.copied, 0, 0, 3, 0, w, aImg.Height());
  return out;
}

// The first aBytes of every row alike.
bool SameRows(const TRaster& aA, const TRaster& aB, size_t aBytes) {
  for (int y = 0; y < aA.Height(); ++y)
    if (std::memcmp(aA.ScanLine(y), aB.ScanLine(y), aBytes) != 0) return false;
  return true;
}

TEST_P(PaletteLevels, SameBytesAsThePortablePaths) {
  const TSimdLevel level = GetParam();
  if (int(level) > int(MachineSimdLevel()))
    GTEST_SKIP() << "this processor lacks " << SimdLevelName(level);
  for (int count : {1, 2, 3, 4, 15, 16, 17})
    for (bool ties : {false, true}) {
      const std::vector<TRGB> pal = MakePalette(count, ties, uint32_t(count * 7 + ties));
      for (int w : Widths()) {
        SCOPED_TRACE(std::to_string(count) + " entries, ties " + std::to_string(ties) + ", " +
                     std::to_string(w) + " wide");
        // Random pixels, with entries and tie-making midpoints mixed in.
        TRaster img;
        qbtest::RandomImage(img, w, 3, uint32_t(w * 31 + count));
        const std::vector<uint8_t> q = MakeQueries(pal, 0, uint32_t(w));
        for (int x = 0; x < w; x += 2)
          std::memcpy(img.ScanLine(1) + 3 * x, &q[3 * (size_t(x / 2) % (q.size() / 3))], 3);
        TRun portable, vector;
        {
          TScopedSimdLevel s(TSimdLevel::None);
          portable = MatchAll(img, pal);
        }
        {
          TScopedSimdLevel s(level);
          vector = MatchAll(img, pal);
        }
        ASSERT_EQ(vector.indices, portable.indices);
        ASSERT_TRUE(SameRows(vector.recoloured, portable.recoloured, img.Rowlen()));
        ASSERT_TRUE(SameRows(vector.copied, portable.copied, vector.copied.RowBytes()));
        // And the portable answer is the plain search's, guard bytes kept.
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < w + 8; ++x) {
            const uint8_t got = portable.indices[size_t(y) * size_t(w + 8) + size_t(x)];
            const uint8_t* p = img.ScanLine(y) + 3 * x;
            ASSERT_EQ(got, x < w ? Brute(pal, p[2], p[1], p[0]) : 0xA5) << x << "," << y;
          }
        for (int y = 0; y < 3; ++y)
          ASSERT_EQ(std::memcmp(portable.recoloured.ScanLine(y) + 3 * w, img.ScanLine(y) + 3 * w,
                                img.Rowlen() - 3 * size_t(w)),
                    0)
              << "row padding written";
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PaletteLevels,
                         testing::Values(TSimdLevel::Sse, TSimdLevel::Avx2, TSimdLevel::Avx512),
                         [](const testing::TestParamInfo<TSimdLevel>& i) {
                           return std::string(SimdLevelName(i.param));
                         });

}  // namespace
