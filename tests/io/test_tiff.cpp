// TIFF codec: round trips through every compression, photometric and byte
// order, libtiff-made fixtures for tiles, planes, depths, pages and
// orientation, corpus files and broken input.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

namespace {

using qbiotest::MaxDiff;
using qbiotest::ToRGBA;

// Params carries options into a call and results out of it. Most cases start a fresh run for each
// read, so settings and results of an earlier file don't carry over.
struct TRun : qbiotest::TCodecRun {
  TRun() : TCodecRun(qbiotest::Codec(ioTIFF)) {}
};

// A file made by libtiff itself: aBody sets the tags and writes the data.
std::vector<uint8_t> MakeTiff(const std::function<void(TIFF*)>& aBody, const char* aMode = "w") {
  // TIFFOpen works on a path, so the fixture goes through a temporary directory and its bytes are
  // read back into memory.
  qbtest::TTempDir dir;
  const std::string path = dir.File("fixture.tif");
  // The mode may also name the byte order: "wl" forces little-endian and "wb" big-endian, while
  // plain "w" uses the order of the machine.
  TIFF* t = TIFFOpen(path.c_str(), aMode);
  // A fatal ASSERT needs a function returning void, so a failed open is recorded here and the
  // caller gets an empty file.
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  aBody(t);
  // Closing flushes pending data and writes the last directory, so the file is complete only after
  // this call.
  TIFFClose(t);
  return qbiotest::ReadFile(path);
}

// Sets the tags that fix the layout of a row. Call it before the first write of each page, because
// libtiff settles strip and scan line sizes from these values. Compression stays at libtiff's
// default, none, unless the caller sets it.
void SetBasic(TIFF* t, int aW, int aH, int aBits, int aSamples, int aPhotometric,
              int aPlanar = PLANARCONFIG_CONTIG) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, aW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, aH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, aBits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, aSamples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, aPhotometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, aPlanar);
}

// Colour of pixel (x, y) in the hand-made fixtures.
uint8_t R(int x, int) { return uint8_t(x * 6 + 1); }
uint8_t G(int, int y) { return uint8_t(y * 12 + 2); }
// Inside the 40 x 20 tile image the channels peak at 235, 230 and 212, so none wraps. Red changes
// with each column and green with each row, which exposes a tile put in the wrong place.
uint8_t B(int x, int y) { return uint8_t(x * 3 + y * 5); }

// Red grows by 4 per column and green by 4 per row, with blue fixed. Both sides must stay at 64 or
// less: at y = 64 green would be 256 and spill into red.
void Smooth(TRaster& aOut, int aW, int aH) {  // JPEG-friendly
  aOut.Allocate(aW, aH, pf24RGB);
  for (int y = 0; y < aH; ++y)
    for (int x = 0; x < aW; ++x)
      aOut.SetPixelRGB(x, y, uint32_t(x * 4) << 16 | uint32_t(y * 4) << 8 | 128);
}

// Writes each format with the default parameters and reads it without asking for the native
// format. The width of 13 is no multiple of 8, so 1-bit rows end in three padding bits.
TEST(Tiff, EveryPixelFormatRoundTrips) {
  for (const TPixelFormat f :
       {pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f, pfCMYK, pf48RGB, pfCIELab, pf32RGB}) {
    TRaster src;
    qbtest::RandomImage(src, 13, 7, 5, f);
    TRun w;
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << PixelFormatName(f) << ": " << w.Error;
    ASSERT_TRUE(qbiotest::Codec(ioTIFF).Sniff(TBytes(file.data(), file.size())));
    TRun r;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << PixelFormatName(f) << ": " << r.Error;
    // Without the native option these two come back as pf48RGB, even the grey one. pf1g stays as
    // it is and the rest becomes pf24RGB.
    const bool deep = f == pf16g || f == pf48RGB;  // written with 16-bit samples
    EXPECT_EQ(back.PixelFormat(), f == pf1g ? pf1g
                                  : deep    ? pf48RGB
                                            : pf24RGB)
        << PixelFormatName(f);
    TRaster want;
    // The source is converted to the depth expected from the reader, so both sides go through the
    // same kind of conversion before they are compared.
    ASSERT_TRUE(ConvertRaster(src, want, deep ? pf48RGB : pf24RGB));
    EXPECT_EQ(MaxDiff(ToRGBA(want), ToRGBA(back)), 0) << PixelFormatName(f);
    // Deep images must also match as pf48RGB rasters, not just after ToRGBA.
    if (deep) {
      EXPECT_TRUE(qbtest::SamePixels(want, back)) << PixelFormatName(f);
    }
  }
}

// One row of the writer's table: what is asked for, the source picture and what the reader should
// report. The stored fields are separate because the writer may replace a request that doesn't
// suit the image.
struct TWriteCase {
  const char* Name;
  TIOTIFFCompression Compression;
  TIOTIFFPhotometric Photometric;
  TIOByteOrder Order;
  // The value of the PlanarConfiguration tag: 1 keeps the samples of a pixel together, 2 stores
  // each channel as its own plane.
  int Planar;
  TPixelFormat Source;
  // The largest channel difference allowed. It also selects the source: above 1 the test uses the
  // smooth picture instead of random pixels.
  int Tolerance;
  TIOTIFFCompression StoredAs;  // what the file says it used
  TIOTIFFPhotometric StoredPhotometric;
};

TEST(Tiff, WriterHonoursCompressionPhotometricOrderAndPlanes) {
  // Two rows expect something other than they request: JPEG of RGB is stored as YCbCr, and a fax
  // code on colour becomes LZW. The CMYK rows allow a difference of 1 for the conversion there and
  // back.
  const TWriteCase cases[] = {
      {"raw LE", ioTIFF_UNCOMPRESSED, ioTIFF_RGB, ioLittleEndian, 1, pf24RGB, 0,
       ioTIFF_UNCOMPRESSED, ioTIFF_RGB},
      {"raw BE", ioTIFF_UNCOMPRESSED, ioTIFF_RGB, ioBigEndian, 1, pf24RGB, 0, ioTIFF_UNCOMPRESSED,
       ioTIFF_RGB},
      {"LZW planar BE", ioTIFF_LZW, ioTIFF_RGB, ioBigEndian, 2, pf24RGB, 0, ioTIFF_LZW, ioTIFF_RGB},
      {"PackBits", ioTIFF_PACKBITS, ioTIFF_RGB, ioLittleEndian, 1, pf24RGB, 0, ioTIFF_PACKBITS,
       ioTIFF_RGB},
      {"ZIP", ioTIFF_ZIP, ioTIFF_RGB, ioLittleEndian, 1, pf24RGB, 0, ioTIFF_ZIP, ioTIFF_RGB},
      {"Deflate planar", ioTIFF_DEFLATE, ioTIFF_RGB, ioLittleEndian, 2, pf24RGB, 0, ioTIFF_DEFLATE,
       ioTIFF_RGB},
      {"JPEG YCbCr", ioTIFF_JPEG, ioTIFF_RGB, ioLittleEndian, 1, pf24RGB, 12, ioTIFF_JPEG,
       ioTIFF_YCBCR},
      {"JPEG grey", ioTIFF_JPEG, ioTIFF_BLACKISZERO, ioBigEndian, 1, pf8g, 6, ioTIFF_JPEG,
       ioTIFF_BLACKISZERO},
      {"palette", ioTIFF_LZW, ioTIFF_RGBPALETTE, ioLittleEndian, 1, pf8p, 0, ioTIFF_LZW,
       ioTIFF_RGBPALETTE},
      {"CMYK", ioTIFF_UNCOMPRESSED, ioTIFF_CMYK, ioBigEndian, 1, pf24RGB, 1, ioTIFF_UNCOMPRESSED,
       ioTIFF_CMYK},
      {"CMYK planar ZIP", ioTIFF_ZIP, ioTIFF_CMYK, ioLittleEndian, 2, pf24RGB, 1, ioTIFF_ZIP,
       ioTIFF_CMYK},
      {"white is zero", ioTIFF_PACKBITS, ioTIFF_WHITEISZERO, ioLittleEndian, 1, pf8g, 0,
       ioTIFF_PACKBITS, ioTIFF_WHITEISZERO},
      {"fax code on colour", ioTIFF_G4FAX, ioTIFF_RGB, ioLittleEndian, 1, pf24RGB, 0, ioTIFF_LZW,
       ioTIFF_RGB},
  };
  for (const TWriteCase& c : cases) {
    TRaster src;
    // True for the two JPEG rows only. Random noise would lose far more to JPEG than these
    // tolerances allow.
    if (c.Tolerance > 1) {
      Smooth(src, 40, 24);
      if (c.Source == pf8g) src.SetPixelFormat(pf8g);
    } else if (c.Source == pf8p) {
      qbtest::RandomImage(src, 21, 9, 3, pf8p);
      std::vector<TRGB> pal(256);
      // Red equals the index, so all 256 entries differ even though green wraps, and a wrong index
      // shows up as a wrong colour.
      for (int i = 0; i < 256; ++i) pal[i] = TRGB{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)};
      src.SetPalette(pal.data(), 256);
    } else {
      qbtest::RandomImage(src, 21, 9, 3, c.Source);
    }
    TRun w;
    w.Params.TIFF_Compression = c.Compression;
    w.Params.TIFF_Photometric = c.Photometric;
    w.Params.TIFF_ByteOrder = c.Order;
    w.Params.TIFF_PlanarConf = c.Planar;
    // The two values differ so that swapped axes would be noticed.
    w.Params.DpiX = 200, w.Params.DpiY = 100;
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << c.Name << ": " << w.Error;
    // A TIFF file starts with "II" for little-endian or "MM" for big-endian.
    EXPECT_EQ(file[0], c.Order == ioBigEndian ? 'M' : 'I') << c.Name;
    TRun r;
    // Needed for the palette row, which must come back as pf8p.
    r.Params.IsNativePixelFormat = true;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << c.Name << ": " << r.Error;
    EXPECT_EQ(r.Params.TIFF_Compression, c.StoredAs) << c.Name;
    EXPECT_EQ(r.Params.TIFF_Photometric, c.StoredPhotometric) << c.Name;
    EXPECT_EQ(r.Params.TIFF_PlanarConf, c.Planar) << c.Name;
    EXPECT_EQ(r.Params.DpiX, 200) << c.Name;
    EXPECT_EQ(r.Params.DpiY, 100) << c.Name;
    if (c.Source == pf8p) {
      EXPECT_EQ(back.PixelFormat(), pf8p) << c.Name;
    }
    const int d = MaxDiff(ToRGBA(src), ToRGBA(back));
    // The upper bound alone would accept a negative result, so the lower one is checked as well.
    EXPECT_GE(d, 0) << c.Name;
    EXPECT_LE(d, c.Tolerance) << c.Name;
  }
}

// Runs each compression with both meanings of a zero bit. The stored bits differ between the two,
// but the picture read back must not. At 37 pixels a row takes five bytes, with three bits left
// over.
TEST(Tiff, BilevelStaysOneBitWithEveryCompression) {
  TRaster src;
  qbtest::RandomImage(src, 37, 11, 9, pf1g);
  for (int x = 0; x < 37; ++x) src.SetPixelRGB(x, 3, 0xFFFFFF);  // a white row for the fax codes
  for (const TIOTIFFCompression c :
       {ioTIFF_UNCOMPRESSED, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX,
        ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_JPEG}) {
    for (const TIOTIFFPhotometric ph : {ioTIFF_WHITEISZERO, ioTIFF_BLACKISZERO}) {
      TRun w;
      w.Params.TIFF_Compression = c;
      w.Params.TIFF_Photometric = ph;
      // Fill order 2 puts the first pixel in the lowest bit of a byte. It is tried with Group 4
      // only; the other codes use the usual order, 1.
      w.Params.TIFF_FillOrder = c == ioTIFF_G4FAX ? 2 : 1;
      const std::vector<uint8_t> file = w.Write(src);
      ASSERT_FALSE(w.Aborting) << int(c) << ": " << w.Error;
      TRun r;
      TRaster back;
      ASSERT_TRUE(r.Read(file, back)) << int(c) << ": " << r.Error;
      EXPECT_EQ(back.PixelFormat(), pf1g);
      EXPECT_EQ(r.Params.TIFF_Compression, c == ioTIFF_JPEG ? ioTIFF_LZW : c)
          << "JPEG cannot hold 1 bit";
      EXPECT_EQ(r.Params.TIFF_Photometric, ph);
      EXPECT_EQ(MaxDiff(ToRGBA(src), ToRGBA(back)), 0) << int(c) << " " << int(ph);
    }
  }
}

TEST(Tiff, AlphaIsAnExtraSample) {
  for (const TIOTIFFPhotometric ph : {ioTIFF_RGB, ioTIFF_BLACKISZERO, ioTIFF_CMYK}) {
    TRaster src;
    qbtest::RandomImage(src, 9, 6, 2, ph == ioTIFF_BLACKISZERO ? pf8g : pf24RGB);
    TRaster* a = src.AlphaChannel();
    // The largest alpha is 8 * 28 + 5 = 229, so no value wraps and every pixel has its own.
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) a->ScanLine(y)[x] = uint8_t(x * 28 + y);
    TRun w;
    w.Params.TIFF_Photometric = ph;
    w.Params.TIFF_Compression = ioTIFF_LZW;
    const std::vector<uint8_t> file = w.Write(src);
    ASSERT_FALSE(w.Aborting) << w.Error;
    TRun r;
    TRaster back;
    ASSERT_TRUE(r.Read(file, back)) << r.Error;
    ASSERT_TRUE(back.HasAlphaChannel());
    // Alpha adds one sample to the colour channels: 3 + 1 for RGB, 4 + 1 for CMYK and 1 + 1 for
    // grey.
    EXPECT_EQ(r.Params.SamplesPerPixel, ph == ioTIFF_RGB ? 4 : ph == ioTIFF_CMYK ? 5 : 2);
    EXPECT_LE(MaxDiff(ToRGBA(src), ToRGBA(back)), ph == ioTIFF_CMYK ? 1 : 0);
  }
}

// Tiles (overhanging the image), both plane layouts, both byte orders.
TEST(Tiff, ReadsTilesInBothPlaneLayouts) {
  // With 16 x 16 tiles this takes three columns and two rows of tiles, covering 48 x 32. The last
  // column overhangs by 8 pixels and the last row by 12, and the reader must drop that part.
  const int w = 40, h = 20;
  for (const int planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    for (const char* mode : {"wl", "wb"}) {
      const std::vector<uint8_t> file = MakeTiff(
          [&](TIFF* t) {
            SetBasic(t, w, h, 8, 3, PHOTOMETRIC_RGB, planar);
            TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            // Sized for interleaved RGB, 768 bytes. With separate planes a tile uses only the
            // first 256.
            std::vector<uint8_t> tile(16 * 16 * 3);
            // Interleaved data needs one pass of six tiles; separate planes need three passes, one
            // per channel, 18 tiles in all.
            for (int s = 0; s < (planar == PLANARCONFIG_CONTIG ? 1 : 3); ++s)
              for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                  // Tiles are stored whole, so the part beyond the image edge is filled too.
                  // Colours may wrap there, which doesn't matter since those pixels are never
                  // compared.
                  for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x) {
                      const uint8_t px[3] = {R(tx + x, ty + y), G(tx + x, ty + y),
                                             B(tx + x, ty + y)};
                      if (planar == PLANARCONFIG_CONTIG)
                        std::memcpy(&tile[(y * 16 + x) * 3], px, 3);
                      else
                        tile[y * 16 + x] = px[s];
                    }
                  // The last argument picks the plane; it stays 0 for interleaved data.
                  TIFFWriteTile(t, tile.data(), tx, ty, 0, uint16_t(s));
                }
          },
          mode);
      TRun r;
      TRaster img;
      ASSERT_TRUE(r.Read(file, img)) << r.Error;
      ASSERT_EQ(img.Width(), w);
      ASSERT_EQ(img.Height(), h);
      // Mismatches are counted so that a broken layout gives one message rather than up to 800.
      int bad = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          bad +=
              img.GetPixelRGB(x, y) != (uint32_t(R(x, y)) << 16 | uint32_t(G(x, y)) << 8 | B(x, y));
      EXPECT_EQ(bad, 0) << "planar " << planar << " " << mode;
    }
  }
}

TEST(Tiff, ReadsDepthsFromOneToSixteenBits) {
  // 16-bit grey, big-endian, three rows per strip.
  std::vector<uint8_t> file = MakeTiff(
      [](TIFF* t) {
        SetBasic(t, 5, 7, 16, 1, PHOTOMETRIC_MINISBLACK);
        // Seven rows make strips of 3, 3 and 1, so the last strip is short.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
        for (int y = 0; y < 7; ++y) {
          // Built anew for each line because libtiff may swap the bytes in the caller's buffer
          // when the file's order isn't the machine's. The largest value, 4 * 16000 + 6 * 100 =
          // 64600, still fits 16 bits.
          uint16_t row[5];
          for (int x = 0; x < 5; ++x) row[x] = uint16_t(x * 16000 + y * 100);
          TIFFWriteScanline(t, row, y, 0);
        }
      },
      "wb");
  TRun r;
  r.Params.IsNativePixelFormat = true;
  TRaster img;
  ASSERT_TRUE(r.Read(file, img)) << r.Error;
  EXPECT_EQ(img.PixelFormat(), pf16g);
  EXPECT_EQ(r.Params.BitsPerSample, 16);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 5; ++x) {
      uint16_t v;
      // ScanLine is addressed in bytes, hence 2 * x; copying avoids reading a 16-bit value through
      // a byte pointer.
      std::memcpy(&v, img.ScanLine(y) + 2 * x, 2);
      EXPECT_EQ(v, x * 16000 + y * 100);
    }
  // 4-bit grey with white as zero, and a 2-bit palette.
  file = MakeTiff([](TIFF* t) {
    SetBasic(t, 3, 1, 4, 1, PHOTOMETRIC_MINISWHITE);
    // The samples are 0, 15 and 8, high nibble first; the last nibble is padding.
    const uint8_t row[2] = {0x0F, 0x80};
    TIFFWriteScanline(t, const_cast<uint8_t*>(row), 0, 0);
  });
  ASSERT_TRUE(r.Read(file, img)) << r.Error;
  EXPECT_EQ(img.ScanLine(0)[0], 255);
  EXPECT_EQ(img.ScanLine(0)[1], 0);
  // A 4-bit sample scales to 8 bits by 17, as 15 * 17 = 255. Here 8 gives 136, and inverting it
  // for white-is-zero leaves 119.
  EXPECT_EQ(img.ScanLine(0)[2], 255 - 8 * 17);
  file = MakeTiff([](TIFF* t) {
    SetBasic(t, 4, 1, 2, 1, PHOTOMETRIC_PALETTE);
    uint16_t red[4] = {0, 65535, 0, 0}, green[4] = {0, 0, 65535, 0}, blue[4] = {0, 0, 0, 65535};
    // libtiff takes the length of the three arrays from BitsPerSample, 2 bits meaning 4 entries,
    // so that tag must be set first.
    TIFFSetField(t, TIFFTAG_COLORMAP, red, green, blue);
    // Indices 0, 1, 2 and 3, with the first pixel in the top two bits.
    const uint8_t row[1] = {0b00011011};
    TIFFWriteScanline(t, const_cast<uint8_t*>(row), 0, 0);
  });
  TRun p;
  p.Params.IsNativePixelFormat = true;
  ASSERT_TRUE(p.Read(file, img)) << p.Error;
  EXPECT_EQ(img.PixelFormat(), pf8p);
  EXPECT_EQ(p.Params.ColorMapCount, 4);
  const uint32_t want[4] = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(img.GetPixelRGB(x, 0), want[x]);
}

// Each page has its own size and grey, 3 x 2 at 50, 5 x 4 at 100 and 7 x 6 at 150, so reading the
// wrong page can't pass.
TEST(Tiff, PagesAreChosenByImageIndex) {
  const std::vector<uint8_t> file = MakeTiff([](TIFF* t) {
    for (int page = 0; page < 3; ++page) {
      SetBasic(t, 3 + 2 * page, 2 + 2 * page, 8, 1, PHOTOMETRIC_MINISBLACK);
      std::vector<uint8_t> row(size_t(3 + 2 * page), uint8_t(50 * (page + 1)));
      for (int y = 0; y < 2 + 2 * page; ++y) TIFFWriteScanline(t, row.data(), y, 0);
      // Ends the page; the tags set after this belong to a new one. The expected count of 3 also
      // shows that closing the file adds no further page.
      TIFFWriteDirectory(t);
    }
  });
  for (int page = 0; page < 3; ++page) {
    TRun r;
    r.Params.ImageIndex = page;
    TRaster img;
    ASSERT_TRUE(r.Read(file, img)) << r.Error;
    EXPECT_EQ(r.Params.ImageCount, 3);
    EXPECT_EQ(r.Params.TIFF_ImageCount, 3);
    EXPECT_EQ(img.Width(), 3 + 2 * page);
    EXPECT_EQ(img.Height(), 2 + 2 * page);
    // The multiplication copies the grey into all three channels: 50 is 0x32 and gives 0x323232.
    EXPECT_EQ(img.GetPixelRGB(0, 0), uint32_t(50 * (page + 1)) * 0x010101u);
  }
  TRun r;
  // Indices start at 0, so 3 is the first one past the end.
  r.Params.ImageIndex = 3;
  TRaster img;
  EXPECT_FALSE(r.Read(file, img));
  EXPECT_NE(r.Error.find("out of range"), std::string::npos) << r.Error;
}

TEST(Tiff, OrientationAndResolutionUnits) {
  // Stored 3 x 2 with orientation 6 (the picture is turned 90 degrees).
  const std::vector<uint8_t> file = MakeTiff([](TIFF* t) {
    SetBasic(t, 3, 2, 8, 1, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
    // TIFFSetField is variadic and reads a double for this tag, so the value must be written as
    // 100.0; an int would be misread. 100 per centimetre * 2.54 gives the 254 dpi expected below,
    // and 50 gives 127.
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 50.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    uint8_t rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
    TIFFWriteScanline(t, rows[0], 0, 0);
    TIFFWriteScanline(t, rows[1], 1, 0);
  });
  // By default the pixels stay as stored and the orientation is only reported; turning them is an
  // option, used by the second read.
  TRun stored;
  stored.Params.IsNativePixelFormat = true;
  TRaster img;
  ASSERT_TRUE(stored.Read(file, img)) << stored.Error;
  EXPECT_EQ(stored.Params.TIFF_Orientation, 6);
  EXPECT_EQ(stored.Params.DpiX, 254);
  EXPECT_EQ(stored.Params.DpiY, 127);
  ASSERT_EQ(img.Width(), 3);
  EXPECT_EQ(img.ScanLine(0)[0], 1);
  TRun turned;
  turned.Params.IsNativePixelFormat = true;
  turned.Params.TIFF_EnableAdjustOrientation = true;
  ASSERT_TRUE(turned.Read(file, img)) << turned.Error;
  ASSERT_EQ(img.Width(), 2);
  ASSERT_EQ(img.Height(), 3);
  // Row 0 of the file is the right-hand column, top to bottom.
  const uint8_t want[3][2] = {{4, 1}, {5, 2}, {6, 3}};
  // The stored pixel in column c of row r lands at x = 1 - r, y = c. The 6 at column 2, row 1 ends
  // up at x = 0, y = 2.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(img.ScanLine(y)[x], want[y][x]) << x << "," << y;
}

TEST(Tiff, BrokenFilesFailCleanlyAndQuietly) {
  // Stays active until GetCapturedStderr at the end. A fatal ASSERT in between would return early
  // and leave the capture running, so the checks here are EXPECTs.
  testing::internal::CaptureStderr();
  // A forged 100000 x 100000 size with one byte of data, at every depth.
  for (const int bits : {1, 8}) {
    // Little-endian header with the directory at offset 8, followed by its entry count, 7. The
    // count must match the entry calls below.
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0, 7, 0};
    // Appends one 12-byte directory entry with a count of 1. As the file is little-endian, a
    // 16-bit value (type 3) sits in the first two value bytes, so the same code serves types 3 and
    // 4.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
      const uint8_t e[12] = {uint8_t(tag),
                             uint8_t(tag >> 8),
                             uint8_t(type),
                             0,
                             1,
                             0,
                             0,
                             0,
                             uint8_t(value),
                             uint8_t(value >> 8),
                             uint8_t(value >> 16),
                             uint8_t(value >> 24)};
      f.insert(f.end(), e, e + 12);
    };
    // TIFF wants the entries in ascending tag order. Even at one bit per pixel this size would
    // need 1.25 GB.
    entry(256, 4, 100000);  // width
    entry(257, 4, 100000);  // height
    entry(258, 3, uint32_t(bits));
    entry(262, 3, 1);
    // This comes to 98: header 8, entry count 2, entries 84 and the 4-byte link to the next
    // directory.
    entry(273, 4, 8 + 2 + 7 * 12 + 4);  // strip offset: just after the directory
    // As many rows per strip as the image is high, so a single strip is declared, and the next
    // entry gives it one byte.
    entry(278, 4, 100000);
    entry(279, 4, 1);
    // Four zero bytes end the chain of directories; 0xAB is the whole of the pixel data.
    f.insert(f.end(), {0, 0, 0, 0, 0xAB});
    TRun r;
    TRaster img;
    EXPECT_FALSE(r.Read(f, img)) << bits;
    EXPECT_TRUE(img.IsEmpty()) << bits;
    EXPECT_FALSE(r.Error.empty());
  }
  // Every cut of a real file: no crash, no read outside it.
  TRaster src;
  qbtest::RandomImage(src, 30, 20, 4, pf24RGB);
  TRun w;
  w.Params.TIFF_Compression = ioTIFF_LZW;
  const std::vector<uint8_t> file = w.Write(src);
  for (size_t n = 0; n < file.size(); n += 5) {
    TRun r;
    TRaster img;
    const bool ok = r.Read(std::vector<uint8_t>(file.begin(), file.begin() + n), img);
    // Only cuts in the first half are required to fail. Later ones may give either result, but
    // must still return normally.
    if (n < file.size() / 2) {
      EXPECT_FALSE(ok) << "cut at " << n;
    }
  }
  TRun r;
  TRaster img;
  // The directory offset is 0x7FFFFFFF, far beyond these eight bytes.
  EXPECT_FALSE(r.Read({'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, img));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libtiff must not print";
}

// References are PNG files read through the PNG codec, so a fault there fails this test too.
// Without the corpus the test is skipped, not failed.
TEST(Tiff, CorpusFilesMatchTheirReferences) {
  const std::string dir = qbtest::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "third-party corpus not found (set QUENBRILL_CORPUS)";
  const std::pair<const char*, const char*> files[] = {
      {"tiff/image-rs/images/tiff/testsuite/planar.tiff",
       "tiff/image-rs/reference/tiff/testsuite/planar.tiff.png"},
      {"tiff/image-rs/images/tiff/testsuite/fax4.tiff",
       "tiff/image-rs/reference/tiff/testsuite/fax4.tiff.png"},
      {"tiff/image-rs/images/tiff/testsuite/hpredict_packbits.tiff",
       "tiff/image-rs/reference/tiff/testsuite/hpredict_packbits.tiff.png"},
      {"tiff/pillow/g4-fillorder-test.tif", "tiff/pillow/g4-fillorder-test.png"},
      {"tiff/wuffs/pjw-thumbnail.tiff", "tiff/wuffs/pjw-thumbnail.png"},
      {"tiff/pillow/hopper_lzw.tif", "tiff/pillow/hopper.png"},
  };
  for (const auto& [file, ref] : files) {
    TRun r;
    TRaster img;
    ASSERT_TRUE(r.Read(qbiotest::ReadFile(dir + "/" + file), img)) << file << ": " << r.Error;
    TRaster want;
    qbiotest::TCodecRun pngRun(qbiotest::Codec(ioPNG));
    ASSERT_TRUE(pngRun.Read(qbiotest::ReadFile(dir + "/" + ref), want))
        << ref << ": " << pngRun.Error;
    // No tolerance is given here: the decoded pixels must equal the reference exactly.
    EXPECT_EQ(MaxDiff(ToRGBA(img), ToRGBA(want)), 0) << file;
  }
  // JPEG-in-TIFF with YCbCr tiles, CMYK, and pages: they decode.
  for (const char* file :
       {"tiff/pillow/tiff_tiled_ycbcr_jpeg_2x2_sampling.tif", "tiff/image-tiff/cmyk-4c-8b.tiff",
        "tiff/oiio-images/libtiffpic/quad-jpeg.tif", "tiff/libtiff/tiff_with_subifd_chain.tif"}) {
    // Only a successful read is asked of these files; their pixels are not compared.
    TRun r;
    TRaster img;
    EXPECT_TRUE(r.Read(qbiotest::ReadFile(dir + "/" + file), img)) << file << ": " << r.Error;
  }
  TRun r;
  TRaster img;
  // This file must be refused.
  EXPECT_FALSE(
      r.Read(qbiotest::ReadFile(dir + "/tiff/gdk-pixbuf/test-images/fail/bug780269.tif"), img));
}

}  // namespace
