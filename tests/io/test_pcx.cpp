// PCX codec: round trips of every pixel format and version, hand-made
// files for planes, packing, padding and RLE, corpus files and broken input.
#include <gtest/gtest.h>

#include <cstring>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

namespace {

using qbiotest::MaxDiff;
using qbiotest::ToRGBA;

// Ties a codec run to PCX. The tests take a new one for each read or write, so parameters set for
// writing cannot help the reader.
struct TRun : qbiotest::TCodecRun {
  TRun() : TCodecRun(qbiotest::Codec(ioPCX)) {}
};

// A 128-byte header (16-colour palette entry i = (i*16, 255-i*16, i)) and aBody.
std::vector<uint8_t> Pcx(int aVersion, int aEncoding, int aBits, int aPlanes, int aW, int aH,
                         int aBytesPerLine, const std::vector<uint8_t>& aBody) {
  std::vector<uint8_t> f(128, 0);
  f[0] = 0x0A, f[1] = uint8_t(aVersion), f[2] = uint8_t(aEncoding), f[3] = uint8_t(aBits);
  // The header stores the last column and row, not the size, low byte first: a width of 13 is
  // written as 12. The first column and row stay 0.
  f[8] = uint8_t(aW - 1), f[9] = uint8_t((aW - 1) >> 8), f[10] = uint8_t(aH - 1),
  f[11] = uint8_t((aH - 1) >> 8);
  f[12] = 72, f[14] = 96;
  for (int i = 0; i < 16; ++i)
    f[16 + 3 * i] = uint8_t(i * 16), f[17 + 3 * i] = uint8_t(255 - i * 16),
               f[18 + 3 * i] = uint8_t(i);
  // Bytes per line counts one plane, so a row takes aPlanes times that many bytes.
  f[65] = uint8_t(aPlanes), f[66] = uint8_t(aBytesPerLine), f[67] = uint8_t(aBytesPerLine >> 8),
  f[68] = 1;
  for (const uint8_t b : aBody) f.push_back(b);
  return f;
}
// Must use the same formula as the palette in Pcx(). Entry 5 is (80, 175, 5), or 0x50AF05.
uint32_t HeaderColour(int i) {
  return uint32_t(i * 16) << 16 | uint32_t(255 - i * 16) << 8 | uint32_t(i);
}

void Picture(TRaster& aOut, int aW, int aH, TPixelFormat aFormat) {
  qbtest::RandomImage(aOut, aW, aH, 11, aFormat);
  // The third channel, 255 - i, differs for each entry, so a wrong index shows up as a wrong
  // colour.
  if (aFormat == pf8p) {
    std::vector<TRGB> pal(256);
    for (int i = 0; i < 256; ++i)
      pal[i] = TRGB{uint8_t(i * 5), uint8_t(i ^ 0x5A), uint8_t(255 - i)};
    aOut.SetPalette(pal.data(), 256);
  }
  // PCX marks a run with the two top bits set, so a literal 0xC1 has to be stored as a run of one.
  // This overwrites row 1, so the picture needs at least two rows.
  if (aFormat == pf24RGB)  // runs, and bytes of 0xC0 and more that need escaping
    for (int x = 0; x < aW; ++x) aOut.SetPixelRGB(x, 1, x < aW / 2 ? 0xC1C1C1 : 0xFFFFFF);
}

class PcxRoundTrip : public testing::TestWithParam<std::tuple<TPixelFormat, bool>> {};

TEST_P(PcxRoundTrip, EveryPixelFormatComesBackAsWritten) {
  const auto [format, rle] = GetParam();
  TRaster src;
  Picture(src, 13, 7, format);  // odd width: padded lines
  TRun w;
  w.Params.PCX_Compression = rle ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
  w.Params.DpiX = 150, w.Params.DpiY = 75;
  const std::vector<uint8_t> file = w.Write(src);
  ASSERT_FALSE(w.Aborting) << w.Error;
  EXPECT_TRUE(qbiotest::Codec(ioPCX).Sniff(TBytes(file.data(), file.size())));
  TRun r;
  // Asks for the file's own pixel format, which the check on PixelFormat() below depends on.
  r.Params.IsNativePixelFormat = true;
  TRaster back;
  ASSERT_TRUE(r.Read(file, back)) << r.Error;
  // Bilevel, palette and 8-bit grey come back as they were; the other formats are stored as 24-bit
  // RGB.
  const TPixelFormat expect = format == pf1g   ? pf1g
                              : format == pf8p ? pf8p
                              : format == pf8g ? pf8g
                                               : pf24RGB;
  EXPECT_EQ(back.PixelFormat(), expect);
  EXPECT_EQ(r.Params.PCX_Compression, rle ? ioPCX_RLE : ioPCX_UNCOMPRESSED);
  EXPECT_EQ(r.Params.DpiX, 150);
  EXPECT_EQ(r.Params.DpiY, 75);
  // The source goes through the same conversion to RGB, so what CMYK, Lab or float lose there is
  // not blamed on the file, and the difference can be required to be 0.
  TRaster want;
  ASSERT_TRUE(ConvertRaster(src, want, pf24RGB));
  EXPECT_EQ(MaxDiff(ToRGBA(want), ToRGBA(back)), 0) << PixelFormatName(format);
}

// Ten formats, each with and without RLE, make 20 tests.
INSTANTIATE_TEST_SUITE_P(Formats, PcxRoundTrip,
                         testing::Combine(testing::Values(pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f,
                                                          pfCMYK, pf48RGB, pfCIELab, pf32RGB),
                                          testing::Bool()));

TEST(Pcx, OlderVersionsWriteSixteenColoursInFourPlanes) {
  // Eight colours survive the 16-colour palette exactly.
  TRaster src(10, 4, pf24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) src.SetPixelRGB(x, y, ((x + y) % 8) * 0x1F2F3F);
  // One bit in each of four planes gives 16 colours, enough for the eight in the picture, so no
  // colour may shift.
  for (const int version : {0, 2, 4}) {
    TRun w;
    w.Params.PCX_Version = version;
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << w.Error;
    EXPECT_EQ(file[1], version);
    EXPECT_EQ(file[3], 1);   // bits per pixel
    EXPECT_EQ(file[65], 4);  // planes
    TRun r;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << r.Error;
    EXPECT_EQ(MaxDiff(ToRGBA(src), ToRGBA(back)), 0) << "version " << version;
  }
  // Version 3 has no palette: the picture is mapped to the EGA colours.
  TRun w;
  w.Params.PCX_Version = 3;
  TRaster ega(2, 1, pf24RGB);
  // Both colours are members of the EGA palette, so mapping to it changes nothing and the
  // comparison can be exact.
  ega.SetPixelRGB(0, 0, 0x0000AA);
  ega.SetPixelRGB(1, 0, 0xFFFF55);
  TRun r;
  TRaster back;
  ASSERT_TRUE(r.Read(w.Write(ega), back)) << r.Error;
  EXPECT_EQ(MaxDiff(ToRGBA(ega), ToRGBA(back)), 0);
}

TEST(Pcx, ReadsPlanesPackedPixelsAndPaddedLines) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    // The first plane gives the lowest bit of the index. Packed pixels start at the high bits:
    // 0b00011011 holds 0, 1, 2 and then a 3 beyond the width, which must be ignored.
    std::vector<int> Indices;  // expected header-palette index per pixel (3 x 1)
  } cases[] = {
      // 4 planes of 1 bit: pixel 0 = 0b0101, 1 = 0b1010, 2 = 0b1111; lines padded to 2 bytes.
      {"EGA planes", Pcx(5, 0, 1, 4, 3, 1, 2, {0xA0, 0, 0x60, 0, 0xA0, 0, 0x60, 0}), {5, 10, 15}},
      {"2 planes", Pcx(5, 0, 1, 2, 3, 1, 2, {0xA0, 0, 0x60, 0}), {1, 2, 3}},
      {"2-bit packed", Pcx(5, 0, 2, 1, 3, 1, 2, {0b00011011, 0}), {0, 1, 2}},
      {"4-bit packed", Pcx(5, 0, 4, 1, 3, 1, 2, {0x9A, 0xF0}), {9, 10, 15}},
      // RLE: a run of 2 then literals, for the EGA layout.
      {"EGA RLE",
       Pcx(5, 1, 1, 4, 3, 1, 2, {0xC1, 0xA0, 0, 0x60, 0, 0xA0, 0, 0x60, 0}),
       {5, 10, 15}},
  };
  for (const TCase& c : cases) {
    TRun r;
    r.Params.IsNativePixelFormat = true;
    TRaster img;
    ASSERT_TRUE(r.Read(c.File, img)) << c.Name << ": " << r.Error;
    EXPECT_EQ(img.PixelFormat(), pf8p) << c.Name;
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(img.GetPixelRGB(x, 0), HeaderColour(c.Indices[x])) << c.Name << " " << x;
  }
}

TEST(Pcx, EightBitsUseTheTailPaletteOrAreGrey) {
  // Two lines of 3 pixels (padded to 4) in one RLE run across the line end.
  const std::vector<uint8_t> body = {0xC6, 2, 7};  // six 2s, then a 7
  std::vector<uint8_t> withPalette = Pcx(5, 1, 8, 1, 3, 2, 4, body);
  withPalette.push_back(0);  // the pad byte of line 2
  // 0x0C announces the palette in the last 769 bytes of the file. Entry i is (i, 0, 255 - i), so
  // index 2 reads as 0x0200FD and index 7 as 0x0700F8.
  withPalette.push_back(0x0C);
  for (int i = 0; i < 256; ++i)
    withPalette.insert(withPalette.end(), {uint8_t(i), uint8_t(0), uint8_t(255 - i)});
  TRun r;
  TRaster img;
  ASSERT_TRUE(r.Read(withPalette, img)) << r.Error;
  EXPECT_EQ(img.GetPixelRGB(0, 0), 0x0200FDu);
  EXPECT_EQ(img.GetPixelRGB(0, 1), 0x0200FDu);
  EXPECT_EQ(img.GetPixelRGB(2, 1), 0x0700F8u);
  TRun g;
  g.Params.IsNativePixelFormat = true;
  // The same pixels without a tail palette: the index itself is now the grey level, and the
  // header's 16 colours are not used.
  std::vector<uint8_t> grey = Pcx(5, 1, 8, 1, 3, 2, 4, body);
  grey.push_back(0);
  ASSERT_TRUE(g.Read(grey, img)) << g.Error;
  EXPECT_EQ(img.PixelFormat(), pf8g);
  EXPECT_EQ(img.GetPixelRGB(2, 1), 0x070707u);
}

TEST(Pcx, BrokenFilesFailCleanly) {
  // Some cases miss by little: ten pixels on lines of 8 bytes, or 47 bytes where 4 rows * 3 planes
  // * 4 bytes need 48. The forged ones claim much from a two-byte body: 30000 lines of 3750 bytes
  // are 112500000.
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
  } cases[] = {
      {"line too short", Pcx(5, 0, 8, 3, 10, 2, 8, std::vector<uint8_t>(60, 1))},
      {"unknown encoding", Pcx(5, 2, 8, 1, 2, 2, 2, std::vector<uint8_t>(8, 1))},
      {"unknown layout", Pcx(5, 0, 8, 2, 2, 2, 2, std::vector<uint8_t>(8, 1))},
      {"raw data short", Pcx(5, 0, 8, 3, 4, 4, 4, std::vector<uint8_t>(47, 1))},
      {"RLE data ends", Pcx(5, 1, 8, 3, 4, 4, 4, {0xC5, 1, 2, 3})},
      {"RLE pair cut", Pcx(5, 1, 1, 1, 8, 1, 2, {0xC2})},
      {"forged size", Pcx(5, 1, 8, 3, 65535, 65535, 65535, {0xFF, 1})},
      {"forged size under the cap", Pcx(5, 1, 1, 1, 30000, 30000, 3750, {0xFF, 1})},
      {"header only", std::vector<uint8_t>(100, 0x0A)},
  };
  for (const TCase& c : cases) {
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(c.File, img)) << c.Name;
    EXPECT_FALSE(r.Error.empty()) << c.Name;
    // Matches the names that begin with "forged". For these the raster must still be empty, so the
    // claimed size was not allocated and kept.
    if (std::string(c.Name).find("forged") == 0) {
      EXPECT_TRUE(img.IsEmpty()) << c.Name;
    }
  }
  // A run past the end of the image is cut at the image's end.
  TRun r;
  TRaster img;
  // 0xFF is a run of 63, but two pixels in three planes take only 6 bytes; the rest is dropped and
  // the read succeeds.
  EXPECT_TRUE(r.Read(Pcx(5, 1, 8, 3, 2, 1, 2, {0xFF, 0x40}), img)) << r.Error;
  EXPECT_EQ(img.GetPixelRGB(1, 0), 0x404040u);
  // Every cut of a real file fails or decodes, never reads outside it.
  TRaster src;
  Picture(src, 9, 5, pf8p);
  TRun w;
  const std::vector<uint8_t> file = w.Write(src);
  for (size_t n = 0; n < file.size(); n += 3) {
    TRun c;
    TRaster out;
    // The result is ignored, as a shortened file may fail or decode; the call only has to end
    // without a crash.
    c.Read(std::vector<uint8_t>(file.begin(), file.begin() + n), out);
  }
}

TEST(Pcx, CorpusFilesMatchTheirReferences) {
  const std::string dir = qbtest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const std::pair<const char*, const char*> files[] = {
      {"pcx/kryptan-pcx/cga/CGA_BW.PCX", "pcx/kryptan-pcx/cga/CGA_BW.png"},
      {"pcx/generated/c4-1bpp-2planes.pcx", "pcx/generated/q4.png"},
      {"pcx/image-extras/256-palette.pcx", "pcx/image-extras/256-palette.png"},
      {"pcx/generated/im-rgb-uncompressed.pcx", "pcx/generated/src.png"},
      {"pcx/kryptan-pcx/tiny.pcx", "pcx/kryptan-pcx/tiny.png"},
  };
  for (const auto& [file, ref] : files) {
    TRun r;
    TRaster img;
    ASSERT_TRUE(r.Read(qbiotest::ReadFile(dir + "/" + file), img)) << file << ": " << r.Error;
    TRaster want;
    // The reference is decoded by our PNG codec, and both sides are compared as RGBA, so their
    // pixel formats may differ.
    qbiotest::TCodecRun pngRun(qbiotest::Codec(ioPNG));
    ASSERT_TRUE(pngRun.Read(qbiotest::ReadFile(dir + "/" + ref), want))
        << ref << ": " << pngRun.Error;
    EXPECT_EQ(MaxDiff(ToRGBA(img), ToRGBA(want)), 0) << file;
  }
  // Damaged files from the corpus, which the reader must refuse.
  for (const char* bad : {"pcx/pillow/pcx_overrun.bin", "pcx/pillow/01r_00.pcx"}) {
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(qbiotest::ReadFile(dir + "/" + bad), img)) << bad;
  }
}

}  // namespace
