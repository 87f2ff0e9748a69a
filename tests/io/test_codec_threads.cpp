// The codecs' own row loops on the pool: pictures big enough to be split
// give the same bytes at thread budgets 1, 2 and 7, and the right pixels.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <functional>

#include "common/testutil.h"
#include "core/parallel.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

constexpr int kBudgets[] = {1, 2, 7};

// Big enough for several groups of 4 MiB of TIFF samples, and many ranges
// of RowGrain rows within each.
constexpr int kW = 1501, kH = 1100;

TRaster Picture(TPixelFormat aFormat, bool aAlpha, uint32_t aSeed) {
  TRaster r;
  qbtest::RandomImage(r, kW, kH, aSeed, aFormat);
  if (aAlpha) qbtest::RandomImage(*r.AlphaChannel(), kW, kH, aSeed + 1, pf8g);
  return r;
}

std::vector<uint8_t> Encode(const TRaster& aIn, int aFileType,
                            const std::function<void(TIOParams&)>& aSet = nullptr) {
  TCodecRun run(Codec(aFileType));
  if (aSet) aSet(run.Params);
  std::vector<uint8_t> out = run.Write(aIn);
  EXPECT_FALSE(run.Aborting) << run.Error;
  return out;
}

TRaster Decode(const std::vector<uint8_t>& aFile, int aFileType, bool aNative = true) {
  TCodecRun run(Codec(aFileType));
  run.Params.IsNativePixelFormat = aNative;
  TRaster out;
  EXPECT_TRUE(run.Read(aFile, out)) << run.Error;
  return out;
}

// Same pixels and the same alpha (or none on both sides).
bool SameImage(const TRaster& aA, const TRaster& aB, std::string* aWhy) {
  if (!qbtest::SamePixels(aA, aB, aWhy)) return false;
  const TRaster *a = aA.AlphaChannelOrNull(), *b = aB.AlphaChannelOrNull();
  if (!a || !b) {
    if (aWhy && bool(a) != bool(b)) *aWhy = "alpha on one side only";
    return bool(a) == bool(b);
  }
  return qbtest::SamePixels(*a, *b, aWhy);
}

struct TTiffCase {
  const char* Name;
  TPixelFormat Format;
  bool Alpha;
  std::function<void(TIOParams&)> Set;
};

const TTiffCase kTiffCases[] = {
    {"rgb", pf24RGB, false, nullptr},
    {"rgb+alpha", pf24RGB, true, nullptr},
    {"grey, white is zero", pf8g, false,
     [](TIOParams& p) { p.TIFF_Photometric = ioTIFF_WHITEISZERO; }},
    {"grey+alpha", pf8g, true, [](TIOParams& p) { p.TIFF_Photometric = ioTIFF_BLACKISZERO; }},
    {"palette", pf8p, false, [](TIOParams& p) { p.TIFF_Photometric = ioTIFF_RGBPALETTE; }},
    {"bilevel", pf1g, false, nullptr},
    {"rgb planes", pf24RGB, true, [](TIOParams& p) { p.TIFF_PlanarConf = 2; }},
    {"rgb lzw", pf24RGB, false, [](TIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; }},
    {"cmyk", pf24RGB, false, [](TIOParams& p) { p.TIFF_Photometric = ioTIFF_CMYK; }},
};

TEST(CodecThreads, TiffSameBytesAtEveryBudget) {
  TThreadBudgetGuard guard;
  for (const TTiffCase& c : kTiffCases) {
    SCOPED_TRACE(c.Name);
    TRaster img = Picture(c.Format, c.Alpha, 21);
    if (c.Format == pf1g) {  // keep the row padding clear, as the writer does
      for (int y = 0; y < kH; ++y) img.ScanLine(y)[img.RowBytes() - 1] &= 0x80;
    }
    SetThreadBudget(1);
    const std::vector<uint8_t> file = Encode(img, ioTIFF, c.Set);
    const TRaster serial = Decode(file, ioTIFF);
    std::string why;
    if (std::string(c.Name) != "cmyk") {  // CMYK inks round on the way
      EXPECT_TRUE(SameImage(serial, img, &why)) << why;
    }
    for (const int budget : {2, 7}) {
      SetThreadBudget(budget);
      EXPECT_TRUE(Encode(img, ioTIFF, c.Set) == file) << "write, budget " << budget;
      EXPECT_TRUE(SameImage(Decode(file, ioTIFF), serial, &why))
          << "read, budget " << budget << ": " << why;
    }
  }
}

// Sample of a 16-bit fixture at (x, y), channel aC.
uint16_t Sample16(int x, int y, int aC) { return uint16_t(x * 37 + y * 101 + aC * 9000); }

// A tiled 16-bit RGB file made by libtiff: tiles reach past the right and
// bottom edges, and bands of tiles are read a group at a time.
std::vector<uint8_t> TiledFixture() {
  qbtest::TTempDir dir;
  const std::string path = dir.File("tiled.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 64);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 48);
  std::vector<uint16_t> tile(64 * 48 * 3);
  for (int ty = 0; ty < kH; ty += 48)
    for (int tx = 0; tx < kW; tx += 64) {
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
          for (int c = 0; c < 3; ++c)
            tile[size_t((y * 64 + x) * 3 + c)] = Sample16(tx + x, ty + y, c);
      TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0);
    }
  TIFFClose(t);
  return ReadFile(path);
}

TEST(CodecThreads, TiledTiffSameBytesAtEveryBudget) {
  TThreadBudgetGuard guard;
  const std::vector<uint8_t> file = TiledFixture();
  SetThreadBudget(1);
  const TRaster serial = Decode(file, ioTIFF);
  ASSERT_EQ(serial.PixelFormat(), pf48RGB);
  int wrong = 0;
  for (int y = 0; y < kH; ++y) {
    const uint8_t* p = serial.ScanLine(y);
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) {  // stored blue, green, red
        uint16_t v;
        std::memcpy(&v, p + 6 * x + 2 * (2 - c), 2);
        wrong += v != Sample16(x, y, c);
      }
  }
  EXPECT_EQ(wrong, 0);
  for (const int budget : {2, 7}) {
    SetThreadBudget(budget);
    std::string why;
    EXPECT_TRUE(SameImage(Decode(file, ioTIFF), serial, &why)) << budget << ": " << why;
  }
}

// A strip that cannot be decoded: the rows before it are there, the same
// at every budget.
TEST(CodecThreads, BrokenTiffStripKeepsTheRowsBeforeIt) {
  TThreadBudgetGuard guard;
  const TRaster img = Picture(pf24RGB, false, 3);
  std::vector<uint8_t> file =
      Encode(img, ioTIFF, [](TIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; });
  // Fill the strip that holds row 60 % down with codes LZW refuses.
  qbtest::TTempDir dir;
  const std::string path = dir.File("lzw.tif");
  WriteFile(path, file);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  const uint32_t strip = TIFFComputeStrip(t, uint32_t(kH) * 6 / 10, 0);
  uint64_t *offsets = nullptr, *counts = nullptr;
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  const int firstBad = int(strip * rps);
  std::memset(file.data() + offsets[strip], 0xFF, size_t(counts[strip]));
  TIFFClose(t);
  for (const int budget : kBudgets) {
    SetThreadBudget(budget);
    TCodecRun run(Codec(ioTIFF));
    TRaster out;
    EXPECT_FALSE(run.Read(file, out)) << budget;
    ASSERT_EQ(out.Height(), kH) << budget;
    int differ = 0;
    for (int y = 0; y < firstBad; ++y)
      differ += std::memcmp(out.ScanLine(y), img.ScanLine(y), img.RowBytes()) != 0;
    EXPECT_EQ(differ, 0) << budget;
  }
}

// PNG reading: rows cleared before decoding, alpha split after an
// interlaced decode, and the inverted black and white palette.
std::vector<uint8_t> WhiteBlackPalettePng(const TRaster& aBits) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  im.width = png_uint_32(kW), im.height = png_uint_32(kH);
  im.format = PNG_FORMAT_RGB_COLORMAP;
  im.colormap_entries = 2;
  const uint8_t map[] = {255, 255, 255, 0, 0, 0};  // index 0 white, 1 black
  std::vector<uint8_t> idx(size_t(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      idx[size_t(y) * kW + x] = (aBits.ScanLine(y)[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 1;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(im, size, 0, idx.data(), 0, map));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&im, out.data(), &size, 0, idx.data(), 0, map));
  out.resize(size);
  return out;
}

TEST(CodecThreads, PngReadSameBytesAtEveryBudget) {
  TThreadBudgetGuard guard;
  const TRaster rgba = Picture(pf24RGB, true, 8), ga = Picture(pf8g, true, 9),
                bits = Picture(pf1g, false, 10);
  auto interlaced = [](TIOParams& p) {
    p.PNG_Interlaced = true;
    p.PNG_Compression = 1;
  };
  const struct {
    const char* Name;
    std::vector<uint8_t> File;
    const TRaster* Expected;
  } cases[] = {
      {"interlaced rgba", Encode(rgba, ioPNG, interlaced), &rgba},
      {"interlaced grey+alpha", Encode(ga, ioPNG, interlaced), &ga},
      {"white and black palette", WhiteBlackPalettePng(bits), nullptr},
  };
  for (const auto& c : cases) {
    SetThreadBudget(1);
    const TRaster serial = Decode(c.File, ioPNG);
    std::string why;
    if (c.Expected) {
      EXPECT_TRUE(SameImage(serial, *c.Expected, &why)) << c.Name << ": " << why;
    } else {
      EXPECT_EQ(serial.PixelFormat(), pf1g);
      EXPECT_EQ(MaxDiff(ToRGBA(serial), ToRGBA(bits)), 0) << c.Name;
    }
    for (const int budget : {2, 7}) {
      SetThreadBudget(budget);
      EXPECT_TRUE(SameImage(Decode(c.File, ioPNG), serial, &why))
          << c.Name << ", budget " << budget << ": " << why;
    }
  }
}

}  // namespace
