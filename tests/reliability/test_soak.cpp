// Soak: `quenbrill convert --jobs 4` over many generated photos of every
// format and size, a tenth of them damaged. $QB_SOAK_COUNT sets how many
// (default 40; scripts/soak.sh runs 300 under the sanitizers).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "rel_util.h"

namespace {

using namespace qbrel;

const char* const kFormats[] = {"bmp", "jpg", "png", "tif", "gif", "pcx", "tga"};
constexpr int kFormatCount = 7;

enum TDamage { dmNone, dmTruncated, dmGarbageHeader, dmForgedSize };
const char* const kDamageNames[] = {"", "truncated", "garbage", "forged"};

struct TInput {
  std::string Path, Stem;
  int W = 0, H = 0;
  TDamage Damage = dmNone;
};

uint32_t Get32(const std::string& b, size_t o, bool le) {
  const auto u = [&](size_t i) { return uint32_t(uint8_t(b[o + i])); };
  return le ? u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24
            : u(3) | u(2) << 8 | u(1) << 16 | u(0) << 24;
}
unsigned Get16(const std::string& b, size_t o, bool le) {
  const auto u = [&](size_t i) { return unsigned(uint8_t(b[o + i])); };
  return le ? u(0) | u(1) << 8 : u(1) | u(0) << 8;
}
void Put32(std::string& b, size_t o, uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) b[o + size_t(i)] = char(v >> (le ? 8 * i : 24 - 8 * i));
}
void Put16(std::string& b, size_t o, unsigned v, bool le) {
  b[o] = char(le ? v : v >> 8);
  b[o + 1] = char(le ? v >> 8 : v);
}

constexpr unsigned kForged = 50000;  // 50000 x 50000 is past the pixel cap in every format

// Rewrites the picture size in the header the library wrote: the data that
// follows no longer matches, and the size is past the cap. False when the
// header is not where this expects it.
bool ForgeSize(std::string& b, const std::string& aExt) {
  if (aExt == "bmp") {
    if (b.size() < 26) return false;
    Put32(b, 18, kForged, true);
    Put32(b, 22, kForged, true);
    return true;
  }
  if (aExt == "png") {
    if (b.size() < 33 || b.compare(12, 4, "IHDR") != 0) return false;
    Put32(b, 16, kForged, false);
    Put32(b, 20, kForged, false);
    Put32(b, 29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17)), false);
    return true;
  }
  if (aExt == "jpg") {
    for (size_t o = 2; o + 9 < b.size();) {
      if (uint8_t(b[o]) != 0xFF) return false;
      const unsigned m = uint8_t(b[o + 1]);
      if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
        Put16(b, o + 5, kForged, false);
        Put16(b, o + 7, kForged, false);
        return true;
      }
      o += 2 + Get16(b, o + 2, false);
    }
    return false;
  }
  if (aExt == "gif") {
    if (b.size() < 13) return false;
    Put16(b, 6, kForged, true);
    Put16(b, 8, kForged, true);
    size_t o = 13;
    if (uint8_t(b[10]) & 0x80) o += 3u << ((uint8_t(b[10]) & 7) + 1);
    while (o + 9 < b.size()) {
      if (b[o] == ',') {
        Put16(b, o + 5, kForged, true);
        Put16(b, o + 7, kForged, true);
        return true;
      }
      if (b[o] != '!') return false;
      o += 2;  // extension introducer and label, then sub-blocks
      while (o < b.size() && b[o] != 0) o += 1 + uint8_t(b[o]);
      ++o;
    }
    return false;
  }
  if (aExt == "tga") {
    if (b.size() < 18) return false;
    Put16(b, 12, kForged, true);
    Put16(b, 14, kForged, true);
    return true;
  }
  if (aExt == "pcx") {
    if (b.size() < 128) return false;
    Put16(b, 8, Get16(b, 4, true) + kForged - 1, true);
    Put16(b, 10, Get16(b, 6, true) + kForged - 1, true);
    return true;
  }
  if (aExt == "tif") {
    if (b.size() < 8) return false;
    const bool le = b[0] == 'I';
    const size_t ifd = Get32(b, 4, le);
    if (ifd + 2 > b.size()) return false;
    const unsigned n = Get16(b, ifd, le);
    int patched = 0;
    for (unsigned i = 0; i < n && ifd + 2 + 12 * (i + 1) <= b.size(); ++i) {
      const size_t e = ifd + 2 + 12 * i;
      const unsigned tag = Get16(b, e, le);
      if (tag != 256 && tag != 257) continue;
      Put16(b, e + 2, 4, le);  // LONG
      Put32(b, e + 4, 1, le);
      Put32(b, e + 8, kForged, le);
      ++patched;
    }
    return patched == 2;
  }
  return false;
}

// Damages a file written by the library. Every damage is one the readers
// refuse: a JPEG cut after its header only warns (the decoder fills the
// rest), so a JPEG is cut inside its tables.
void Damage(const std::string& aPath, const std::string& aExt, TDamage aDamage,
            std::mt19937& aRng) {
  std::string b = ReadFile(aPath);
  switch (aDamage) {
    case dmNone:
      return;
    case dmTruncated: {
      size_t keep = b.size() * 2 / 5;
      if (aExt == "jpg") keep = std::min<size_t>(keep, 200);
      b.resize(keep);
      break;
    }
    case dmGarbageHeader:
      for (size_t i = 0; i < std::min<size_t>(b.size(), 32); ++i) b[i] = char(aRng());
      // No signature by chance; for TGA (which has none) an impossible
      // colour-map type and image type.
      for (size_t i = 0; i < std::min<size_t>(b.size(), 3); ++i) b[i] = char(0xEE);
      break;
    case dmForgedSize:
      ASSERT_TRUE(ForgeSize(b, aExt)) << aPath;
      break;
  }
  WriteFile(aPath, b);
}

int SoakCount() {
  if (const char* e = std::getenv("QB_SOAK_COUNT"); e && *e) return std::max(1, std::atoi(e));
  return 40;
}

// The plan: a few 6000 x 4000 photos (one per hundred), a couple of
// 2000 x 1500 (one per thirty), the rest small, with 1 x 1 and one-pixel
// strips among them; every tenth input damaged, the damages and formats
// taking turns so that 21 damaged inputs cover every pair.
std::vector<TInput> MakeInputs(const std::string& aDir, int aCount, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  const int bigs = aCount >= 20 ? std::max(1, aCount / 100) : 0;
  const int mediums = aCount >= 10 ? std::max(2, aCount / 30) : 0;
  std::vector<TInput> inputs;
  for (int i = 0; i < aCount; ++i) {
    TInput in;
    std::string ext = kFormats[i % kFormatCount];
    if (i % 10 == 9) {
      const int c = i / 10;
      in.Damage = TDamage(1 + c % 3);
      ext = kFormats[(c + c / 3) % kFormatCount];
    }
    if (i % 100 == 0 && i / 100 < bigs) {
      in.W = 6000, in.H = 4000;
      ext = (i / 100) % 2 ? "png" : "jpg";  // the quick writers for the big ones
    } else if (i % 10 == 3 && i / 10 < mediums) {
      in.W = 2000, in.H = 1500;
    } else if (i % 13 == 4) {
      in.W = 1, in.H = 1;
    } else if (i % 17 == 6) {
      in.W = 1, in.H = 2 + int(rng() % 500);
    } else if (i % 19 == 7) {
      in.W = 2 + int(rng() % 500), in.H = 1;
    } else {
      in.W = 1 + int(rng() % 400), in.H = 1 + int(rng() % 300);
    }
    char stem[96];
    std::snprintf(stem, sizeof stem, "in-%03d-%dx%d%s%s", i, in.W, in.H, in.Damage ? "-" : "",
                  kDamageNames[in.Damage]);
    in.Stem = stem;
    in.Path = aDir + "/" + in.Stem + "." + ext;
    TRaster photo;
    MakePhoto(photo, in.W, in.H, aSeed + uint32_t(i));
    const std::string error = Save(photo, in.Path);
    EXPECT_EQ(error, "") << in.Path;
    Damage(in.Path, ext, in.Damage, rng);
    inputs.push_back(in);
  }
  return inputs;
}

TEST(Soak, ConvertManyPhotosWithSomeBroken) {
  const int count = SoakCount();
  const uint32_t seed = 4242;
  qbtest::TTempDir dir;
  const std::string inDir = dir.File("in"), outDir = dir.File("out");
  fs::create_directories(inDir);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<TInput> inputs = MakeInputs(inDir, count, seed);
  const double makeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::vector<std::string> args{"convert"};
  for (const TInput& in : inputs) args.push_back(in.Path);
  for (const char* a : {"-o", "--jobs", "4", "--quiet"}) args.push_back(a);
  args.insert(args.end() - 3, outDir);
  const TChild r = RunCli(args, dir.Path(), 120 + 10.0 * count);

  int broken = 0;
  std::map<std::string, int> byDamage;
  for (const TInput& in : inputs) {
    if (!in.Damage) continue;
    ++broken;
    ++byDamage[kDamageNames[in.Damage]];
  }
  std::cout << "[ figures  ] " << count << " inputs (" << broken
            << " damaged: " << byDamage["truncated"] << " truncated, " << byDamage["garbage"]
            << " garbage header, " << byDamage["forged"] << " forged size), made in " << makeSeconds
            << " s; convert --jobs 4: " << Figures(r) << "\n"
            << r.Err.substr(0, 20000);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status, broken > 0 ? 1 : 0) << r.Err.substr(0, 20000);

  // One error line per damaged input, naming it; none for the others.
  size_t lines = 0;
  for (size_t p = 0; (p = r.Err.find('\n', p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, size_t(broken)) << r.Err.substr(0, 20000);
  int written = 0;
  for (const TInput& in : inputs) {
    SCOPED_TRACE(in.Path);
    const std::string out = outDir + "/" + in.Stem + ".png";
    if (in.Damage) {
      EXPECT_NE(r.Err.find(in.Path), std::string::npos);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(r.Err.find(in.Path), std::string::npos);
    const TRaster look = Load(out);
    EXPECT_FALSE(look.IsEmpty());
    EXPECT_EQ(look.Width(), in.W);
    EXPECT_EQ(look.Height(), in.H);
    if (!look.IsEmpty()) ++written;
  }
  EXPECT_EQ(written, count - broken);
  // Nothing but the outputs in the output folder: no temporaries.
  EXPECT_EQ(ListDir(outDir).size(), size_t(count - broken));
  std::cout << "[ figures  ] " << written << " written and read back, " << broken << " reported\n";
}

}  // namespace
