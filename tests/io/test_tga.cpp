// TGA codec: round trips of every pixel format, hand-made files for RLE,
// origins, attribute bits and colour maps, corpus files and broken input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

namespace {

using qbiotest::MaxDiff;
using qbiotest::ToRGBA;

struct TRun : qbiotest::TCodecRun {
  TRun() : TCodecRun(qbiotest::Codec(ioTGA)) {}
};

// An 18-byte header followed by aBody.
std::vector<uint8_t> Tga(int aType, int aW, int aH, int aBits, int aDescriptor,
                         const std::vector<uint8_t>& aBody, int aMapLength = 0, int aMapBits = 0,
                         int aMapFirst = 0) {
  std::vector<uint8_t> f = {0,
                            uint8_t(aMapLength ? 1 : 0),
                            uint8_t(aType),
                            uint8_t(aMapFirst),
                            uint8_t(aMapFirst >> 8),
                            uint8_t(aMapLength),
                            uint8_t(aMapLength >> 8),
                            uint8_t(aMapBits),
                            0,
                            0,
                            0,
                            0,
                            uint8_t(aW),
                            uint8_t(aW >> 8),
                            uint8_t(aH),
                            uint8_t(aH >> 8),
                            uint8_t(aBits),
                            uint8_t(aDescriptor)};
  for (const uint8_t b : aBody)
    f.push_back(b);  // (insert of an empty range upsets GCC 12's bounds check)
  return f;
}

// A test picture with a distinct colour in every pixel and some repeats for RLE.
void Picture(TRaster& aOut, int aW, int aH, TPixelFormat aFormat) {
  qbtest::RandomImage(aOut, aW, aH, 7, aFormat);
  if (aFormat == pf8p) {
    std::vector<TRGB> pal(256);
    for (int i = 0; i < 256; ++i) pal[i] = TRGB{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13)};
    aOut.SetPalette(pal.data(), 256);
  }
  if (aFormat == pf24RGB)  // a run for the RLE packets
    for (int x = 0; x < aW / 2; ++x) aOut.SetPixelRGB(x, 0, 0x102030);
}

class TgaRoundTrip : public testing::TestWithParam<std::tuple<TPixelFormat, bool>> {};

TEST_P(TgaRoundTrip, EveryPixelFormatComesBackAsWritten) {
  const auto [format, rle] = GetParam();
  TRaster src;
  Picture(src, 13, 7, format);
  TRun w;
  w.Params.TGA_Compressed = rle;
  const std::vector<uint8_t> file = w.Write(src);
  ASSERT_FALSE(w.Aborting) << w.Error;
  ASSERT_TRUE(qbiotest::Codec(ioTGA).Sniff(TBytes(file.data(), file.size())));
  TRun r;
  r.Params.IsNativePixelFormat = true;
  TRaster back;
  ASSERT_TRUE(r.Read(file, back)) << r.Error;
  // Palette and grey bitmaps stay what they are; the rest comes back 24-bit.
  const TPixelFormat expect = format == pf8p || format == pf1g                       ? pf8p
                              : format == pf8g || format == pf16g || format == pf32f ? pf8g
                                                                                     : pf24RGB;
  EXPECT_EQ(back.PixelFormat(), expect);
  EXPECT_EQ(r.Params.TGA_Compressed, rle);
  TRaster want;
  ASSERT_TRUE(ConvertRaster(src, want, expect == pf8g ? pf8g : pf24RGB));
  EXPECT_EQ(MaxDiff(ToRGBA(want), ToRGBA(back)), 0) << PixelFormatName(format);
}

INSTANTIATE_TEST_SUITE_P(Formats, TgaRoundTrip,
                         testing::Combine(testing::Values(pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f,
                                                          pfCMYK, pf48RGB, pfCIELab, pf32RGB),
                                          testing::Bool()));

TEST(Tga, AlphaBecomes32BitAndComesBack) {
  for (const bool grey : {false, true}) {
    TRaster src;
    Picture(src, 9, 5, pf24RGB);
    TRaster* a = src.AlphaChannel();
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x) a->ScanLine(y)[x] = uint8_t(x * 30 + y);
    TRun w;
    w.Params.TGA_GrayLevel = grey;
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << w.Error;
    EXPECT_EQ(file[16], grey ? 16 : 32);
    EXPECT_EQ(file[2], grey ? 11 : 10);
    TRun r;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << r.Error;
    ASSERT_TRUE(back.HasAlphaChannel());
    EXPECT_EQ(r.Params.TGA_GrayLevel, grey);
    TRaster want;
    ConvertRaster(src, want, grey ? pf8g : pf24RGB);
    EXPECT_EQ(MaxDiff(ToRGBA(want), ToRGBA(back)), 0);
  }
}

// An RLE run of four red pixels that crosses from the first file row into
// the second, then a raw packet of green and blue: every origin.
TEST(Tga, RlePacketsCrossRowsInEveryOrigin) {
  const std::vector<uint8_t> body = {0x83, 0, 0,   255,              // run of 4, red (B, G, R)
                                     0x01, 0, 255, 0,   255, 0, 0};  // raw 2: green, blue
  struct TCase {
    int Descriptor;
    const char* Rows[2];  // r g b per pixel, top row first
  } cases[] = {
      {0x00, {"RGB", "RRR"}},  // bottom-left: the first file row is the bottom
      {0x20, {"RRR", "RGB"}},  // top-left
      {0x10, {"BGR", "RRR"}},  // bottom-right
      {0x30, {"RRR", "BGR"}},  // top-right
  };
  for (const TCase& c : cases) {
    TRun r;
    TRaster img;
    ASSERT_TRUE(r.Read(Tga(10, 3, 2, 24, c.Descriptor, body), img)) << r.Error;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        const uint32_t want = c.Rows[y][x] == 'R'   ? 0xFF0000
                              : c.Rows[y][x] == 'G' ? 0x00FF00
                                                    : 0x0000FF;
        EXPECT_EQ(img.GetPixelRGB(x, y), want)
            << "descriptor " << c.Descriptor << " at " << x << "," << y;
      }
  }
}

TEST(Tga, SixteenBitsExpandFiveBitChannelsAndTheAttributeBitByExtension) {
  // 0x7FFF white with the attribute bit clear, 0x801F blue with it set.
  const std::vector<uint8_t> body = {0xFF, 0x7F, 0x1F, 0x80};
  TRun r;
  TRaster img;
  ASSERT_TRUE(r.Read(Tga(2, 2, 1, 16, 0x21, body), img)) << r.Error;
  EXPECT_EQ(img.GetPixelRGB(0, 0), 0xFFFFFFu);
  EXPECT_EQ(img.GetPixelRGB(1, 0), 0x0000FFu);
  EXPECT_FALSE(img.HasAlphaChannel()) << "no extension area: the bit is an attribute";

  // The same pixels with an extension area saying the bits are alpha.
  std::vector<uint8_t> file = Tga(2, 2, 1, 16, 0x21, body);
  const uint32_t ext = uint32_t(file.size());
  std::vector<uint8_t> area(495, 0);
  area[0] = 495 & 255, area[1] = 495 >> 8, area[494] = 3;
  file.insert(file.end(), area.begin(), area.end());
  for (int i = 0; i < 4; ++i) file.push_back(uint8_t(ext >> (8 * i)));
  file.insert(file.end(), 4, 0);
  const char sig[] = "TRUEVISION-XFILE.";
  file.insert(file.end(), sig, sig + sizeof sig);
  TRun r2;
  TRaster img2;
  ASSERT_TRUE(r2.Read(file, img2)) << r2.Error;
  ASSERT_TRUE(img2.HasAlphaChannel());
  EXPECT_EQ(img2.AlphaChannel()->ScanLine(0)[0], 0);
  EXPECT_EQ(img2.AlphaChannel()->ScanLine(0)[1], 255);
}

TEST(Tga, ColourMapStartsAtItsFirstIndexAndShortMapsReadBlack) {
  // Two 24-bit entries for indices 5 and 6; pixel 7 has no entry.
  const std::vector<uint8_t> body = {0, 0, 255, 0, 255, 0, 5, 6, 7};
  TRun r;
  r.Params.IsNativePixelFormat = true;
  TRaster img;
  ASSERT_TRUE(r.Read(Tga(1, 3, 1, 8, 0x20, body, 2, 24, 5), img)) << r.Error;
  EXPECT_EQ(img.PixelFormat(), pf8p);
  EXPECT_EQ(img.GetPixelRGB(0, 0), 0xFF0000u);
  EXPECT_EQ(img.GetPixelRGB(1, 0), 0x00FF00u);
  EXPECT_EQ(img.GetPixelRGB(2, 0), 0x000000u);
  EXPECT_EQ(r.Params.ColorMapCount, 7);
}

TEST(Tga, FieldsGoThroughTheExtensionArea) {
  TRaster src;
  Picture(src, 4, 3, pf24RGB);
  TRun w;
  w.Params.TGA_ImageName = "name in the ID";
  w.Params.TGA_Author = "An Author";
  w.Params.TGA_Descriptor = "A comment";
  w.Params.TGA_Date = "2024-05-06 07:08:09";
  w.Params.TGA_XPos = 3;
  w.Params.TGA_YPos = 4;
  w.Params.TGA_AspectRatio = 1.5;
  w.Params.TGA_Gamma = 2.2;
  const std::vector<uint8_t> file = w.Write(src);
  ASSERT_FALSE(w.Aborting) << w.Error;
  TRun r;
  r.Params.TGA_Date.clear();
  TRaster back;
  ASSERT_TRUE(r.Read(file, back)) << r.Error;
  EXPECT_EQ(r.Params.TGA_ImageName, "name in the ID");
  EXPECT_EQ(r.Params.TGA_Author, "An Author");
  EXPECT_EQ(r.Params.TGA_Descriptor, "A comment");
  EXPECT_EQ(r.Params.TGA_Date, "2024-05-06 07:08:09");
  EXPECT_EQ(r.Params.TGA_XPos, 3);
  EXPECT_EQ(r.Params.TGA_YPos, 4);
  EXPECT_DOUBLE_EQ(r.Params.TGA_AspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(r.Params.TGA_Gamma, 2.2);
  EXPECT_EQ(r.Params.Width, 4);
  EXPECT_EQ(r.Params.Height, 3);
  EXPECT_EQ(r.Params.DpiX, 0) << "TGA has no resolution: the frame's default applies";
}

TEST(Tga, SniffIsConservative) {
  TRaster src;
  Picture(src, 4, 3, pf24RGB);
  TRun w;
  const std::vector<uint8_t> file = w.Write(src);
  EXPECT_TRUE(qbiotest::Codec(ioTGA).Sniff(TBytes(file.data(), file.size())));
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(17, 0),
      Tga(2, 0, 3, 24, 0, std::vector<uint8_t>(9, 0)),   // zero width
      Tga(2, 3, 3, 23, 0, std::vector<uint8_t>(27, 0)),  // odd depth
      Tga(7, 3, 3, 24, 0, std::vector<uint8_t>(27, 0)),  // no such type
      Tga(1, 3, 3, 8, 0, std::vector<uint8_t>(9, 0)),    // mapped without a map
      Tga(2, 3, 3, 24, 0, {}),                           // no pixel data at all
  };
  for (const auto& b : bad) EXPECT_FALSE(qbiotest::Codec(ioTGA).Sniff(TBytes(b.data(), b.size())));
  const char text[] = "Hello, this is a text file and not an image at all.";
  EXPECT_FALSE(
      qbiotest::Codec(ioTGA).Sniff(TBytes(reinterpret_cast<const uint8_t*>(text), sizeof text)));
}

TEST(Tga, BrokenFilesFailCleanly) {
  // A forged size is refused before anything is allocated: past the pixel
  // cap, or (below it) more pixels than the data can hold.
  for (const int side : {65535, 20000}) {
    for (const auto& f : {Tga(2, side, side, 24, 0, std::vector<uint8_t>(30, 1)),
                          Tga(10, side, side, 24, 0, {0xFF, 1, 2, 3})}) {
      TRun r;
      TRaster img;
      EXPECT_FALSE(r.Read(f, img));
      EXPECT_TRUE(img.IsEmpty());
      EXPECT_NE(r.Error.find(side == 20000 ? "truncated" : "too large"), std::string::npos)
          << r.Error;
    }
  }
  // Every cut inside the pixel data fails; none reads outside the buffer.
  TRaster src;
  Picture(src, 11, 6, pf24RGB);
  for (const bool rle : {false, true}) {
    TRun w;
    w.Params.TGA_Compressed = rle;
    w.Params.TGA_ImageName = "id";
    const std::vector<uint8_t> file = w.Write(src);
    const size_t pixelsEnd = file.size() - 26 - 495;
    for (size_t n = 0; n < pixelsEnd; ++n) {
      std::vector<uint8_t> cut(file.begin(), file.begin() + n);
      TRun r;
      TRaster img;
      EXPECT_FALSE(r.Read(cut, img)) << "cut at " << n;
      EXPECT_FALSE(r.Error.empty());
    }
  }
  // A run longer than the image stops at the image's end.
  {
    TRun r;
    TRaster img;
    EXPECT_TRUE(r.Read(Tga(10, 2, 2, 24, 0, {0xFF, 9, 8, 7}), img)) << r.Error;
    EXPECT_EQ(img.GetPixelRGB(1, 1), 0x070809u);
  }
  // Colour-mapped data without its map, unknown depths.
  for (const auto& f :
       {Tga(1, 2, 2, 8, 0, {0, 0, 0, 0}), Tga(2, 2, 2, 12, 0, std::vector<uint8_t>(8, 0)),
        Tga(3, 2, 2, 24, 0, std::vector<uint8_t>(12, 0))}) {
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(f, img));
    EXPECT_FALSE(r.Error.empty());
  }
}

TEST(Tga, CancelFromProgressStopsTheRead) {
  TRaster src;
  Picture(src, 8, 50, pf24RGB);
  TRun w;
  const std::vector<uint8_t> file = w.Write(src);
  TRun r;
  int calls = 0;
  r.Progress.OnProgress = [&](int aPercent) {
    ++calls;
    if (aPercent >= 10) r.Aborting = true;
  };
  TRaster img;
  EXPECT_FALSE(r.Read(file, img));
  EXPECT_LE(calls, 7);
}

TEST(Tga, CorpusFilesMatchTheirReferences) {
  const std::string dir = qbtest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const std::pair<const char*, const char*> files[] = {
      {"tga/image-rs/images/tga/testsuite/cmap_offset.tga",
       "tga/image-rs/reference/tga/testsuite/cmap_offset.tga.png"},
      {"tga/image-rs/images/tga/testsuite/top_right.tga",
       "tga/image-rs/reference/tga/testsuite/top_right.tga.png"},
      {"tga/image-rs/images/tga/testsuite/b5-attrib.tga",
       "tga/image-rs/reference/tga/testsuite/b5-attrib.tga.png"},
      {"tga/pillow/tga/common/200x32_la_tl_rle.tga", "tga/pillow/tga/common/200x32_la.png"},
      {"tga/gdk-pixbuf/test-images/reftests/tga/gtk-logo-cmap-rle-8bpp-bottom-right.tga",
       "tga/gdk-pixbuf/test-images/reftests/tga/gtk-logo-cmap-rle-8bpp-bottom-right.tga.ref.png"},
  };
  for (const auto& [file, ref] : files) {
    TRun r;
    TRaster img;
    ASSERT_TRUE(r.Read(qbiotest::ReadFile(dir + "/" + file), img)) << file << ": " << r.Error;
    TRaster want;
    qbiotest::TCodecRun pngRun(qbiotest::Codec(ioPNG));
    ASSERT_TRUE(pngRun.Read(qbiotest::ReadFile(dir + "/" + ref), want))
        << ref << ": " << pngRun.Error;
    EXPECT_LE(MaxDiff(ToRGBA(img), ToRGBA(want)), 1) << file;
  }
  // A file cut inside an RLE packet that crosses a scan line is refused.
  TRun r;
  TRaster img;
  EXPECT_FALSE(r.Read(qbiotest::ReadFile(dir + "/tga/pillow/cross_scan_line_truncated.tga"), img));
}

}  // namespace
