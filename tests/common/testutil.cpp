// Shared test helpers.
#include "testutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace qbtest {

// Finds the test data, hands out scratch folders, and makes and compares rasters. The two data
// locations come from build-time macros, but the environment can replace the corpus one.
// RandomImage writes Rowlen() bytes per row while SamePixels compares only RowBytes(), so whatever
// lies beyond the pixels never decides a comparison.
std::string CorpusDir() {
  // A folder that is named but missing gives "" and does not fall back to the built-in location.
  if (const char* e = std::getenv("QUENBRILL_CORPUS"); e && *e) return fs::exists(e) ? e : "";
  return fs::exists(QB_CORPUS_DIR) ? fs::weakly_canonical(QB_CORPUS_DIR).string() : "";
}

std::string SourceDir() { return QB_SOURCE_DIR; }

TTempDir::TTempDir() {
  // One generator serves the whole process, so folders made in a row draw different names.
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path base = fs::path(QB_BINARY_DIR) / "test-tmp";
  fs::create_directories(base);
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "t%08llu", static_cast<unsigned long long>(rng() % 100000000));
    fs::path p = base / name;
    // create_directory returns false for a folder that already exists, so a name in use is drawn
    // again; a real error throws and ends the loop.
    if (fs::create_directory(p)) {
      fPath = p.string();
      break;
    }
  }
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(fPath, ec);
}

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void RandomImage(TRaster& aOut, int aWidth, int aHeight, uint32_t aSeed, TPixelFormat aFormat) {
  aOut.Allocate(aWidth, aHeight, aFormat);
  std::mt19937 rng(aSeed);
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = aOut.ScanLine(y);
    for (size_t i = 0; i < aOut.Rowlen(); ++i) p[i] = uint8_t(rng());
  }
  // Raw random bytes could form NaN or infinity, so they are replaced by 256ths steps: 51 gives
  // 0.2.
  if (aFormat == pf32f) {  // keep floats in 0..1
    for (int y = 0; y < aHeight; ++y) {
      float* f = reinterpret_cast<float*>(aOut.ScanLine(y));
      for (int x = 0; x < aWidth; ++x) f[x] = float(rng() % 256) / 255.0f;
    }
  }
}

bool SamePixels(const TRaster& aA, const TRaster& aB, std::string* aWhy) {
  // Messages are built with snprintf: GCC 12 warns falsely (-Wrestrict) on
  // some chains of std::string concatenation.
  char buf[160];
  // Returns false so that each mismatch can fill aWhy and leave in one statement.
  auto why = [&](int aLen) {
    if (aWhy && aLen > 0) *aWhy = buf;
    return false;
  };
  if (aA.Width() != aB.Width() || aA.Height() != aB.Height())
    return why(std::snprintf(buf, sizeof buf, "size %dx%d vs %dx%d", aA.Width(), aA.Height(),
                             aB.Width(), aB.Height()));
  if (aA.PixelFormat() != aB.PixelFormat())
    return why(std::snprintf(buf, sizeof buf, "format %s vs %s", PixelFormatName(aA.PixelFormat()),
                             PixelFormatName(aB.PixelFormat())));
  const size_t n = aA.RowBytes();
  for (int y = 0; y < aA.Height(); ++y) {
    const uint8_t* a = aA.ScanLine(y);
    const uint8_t* b = aB.ScanLine(y);
    if (aA.PixelFormat() == pf1g) {  // only the bits that are pixels count
      const int w = aA.Width();
      for (int x = 0; x < w; ++x) {
        const int ba = (a[x >> 3] >> (7 - (x & 7))) & 1, bb = (b[x >> 3] >> (7 - (x & 7))) & 1;
        if (ba != bb) return why(std::snprintf(buf, sizeof buf, "pixel (%d,%d)", x, y));
      }
      continue;
    }
    // The byte loop runs only after a mismatch, to find the place to report.
    if (std::memcmp(a, b, n) != 0) {
      for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
          return why(std::snprintf(buf, sizeof buf, "row %d byte %zu: %d vs %d", y, i, a[i], b[i]));
    }
  }
  return true;
}

}  // namespace qbtest
