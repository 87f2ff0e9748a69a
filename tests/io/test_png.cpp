// PNG: what the writer stores for each buffer and parameter, what the reader
// makes of colour types, transparency and resolution, and broken files.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

// The result points into aChunks, so the vector must be kept in a variable for as long as the
// pointer is used. A type that is absent gives null, and of several chunks of one type the first
// is returned.
const TChunk* Find(const std::vector<TChunk>& aChunks, const char* aType) {
  for (const TChunk& c : aChunks)
    if (c.Type == aType) return &c;
  return nullptr;
}

// A failed save is reported but does not stop the caller, which still gets whatever bytes came
// back. Without aParams the codec's own defaults apply.
std::vector<uint8_t> Save(const TRaster& aImage, TIOParams* aParams = nullptr) {
  TImageIO io(const_cast<TRaster*>(&aImage));
  if (aParams) io.Params.Assign(*aParams);
  std::vector<uint8_t> out = io.SaveToMemory(ioPNG);
  EXPECT_FALSE(io.Aborting()) << io.LastError();
  return out;
}

TEST(PngWrite, BufferFormatsBecomeTheirColourTypes) {
  TRaster bw(9, 4, pf1g), grey(9, 4, pf8g), pal(9, 4, pf8p), rgb, g16(9, 4, pf16g),
      rgb48(9, 4, pf48RGB);
  qbtest::RandomImage(rgb, 9, 4, 5);
  for (TRaster* r : {&bw, &grey, &pal, &g16, &rgb48}) {
    qbtest::RandomImage(*r, 9, 4, 7, r->PixelFormat());
  }
  // The alpha goes into a copy, because rgb itself must stay without alpha to stand for colour
  // type 2 in the table.
  TRaster rgba = rgb;
  qbtest::RandomImage(*rgba.AlphaChannel(), 9, 4, 9, pf8g);
  const struct {
    const TRaster* Image;
    int Depth, ColorType;
  } cases[] = {{&bw, 1, 0},   {&grey, 8, 0}, {&pal, 8, 3},   {&rgb, 8, 2},
               {&rgba, 8, 6}, {&g16, 16, 0}, {&rgb48, 16, 2}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> f = Save(*c.Image);
    const std::vector<TChunk> ch = Chunks(f);
    ASSERT_EQ(ch[0].Type, "IHDR");
    // IHDR data holds width and height in bytes 0 to 7, then the bit depth at 8, the colour type
    // at 9 and the interlace method at 12.
    EXPECT_EQ(ch[0].Data[8], c.Depth) << PixelFormatName(c.Image->PixelFormat());
    EXPECT_EQ(ch[0].Data[9], c.ColorType) << PixelFormatName(c.Image->PixelFormat());
    TRaster back;
    TIOParams native;
    native.IsNativePixelFormat = true;
    ASSERT_FALSE(LoadMemory(f, back, ioPNG, &native));
    // ToRGBA brings both sides to 8-bit samples, so this check alone would miss a lost low byte in
    // the 16-bit formats.
    EXPECT_EQ(MaxDiff(ToRGBA(back), ToRGBA(*c.Image)), 0)
        << PixelFormatName(c.Image->PixelFormat());
    if (c.Depth == 16) {  // the samples as they were, low bytes too
      EXPECT_TRUE(qbtest::SamePixels(back, *c.Image)) << PixelFormatName(c.Image->PixelFormat());
    }
  }
}

TEST(PngWrite, CompressionFilterInterlaceAndResolution) {
  TRaster img;
  qbtest::RandomImage(img, 64, 32, 3);
  for (int y = 0; y < 32; ++y)  // compressible: repeat the first row
    std::memcpy(img.ScanLine(y), img.ScanLine(0), 64 * 3);
  TIOParams p;
  p.PNG_Compression = 0;
  const size_t stored = Save(img, &p).size();
  p.PNG_Compression = 9;
  const size_t best = Save(img, &p).size();
  // Level 0 has to hold all 32 * 193 = 6176 bytes of the filtered rows, while the picture has only
  // one distinct row of 192 bytes.
  EXPECT_LT(best, stored / 4);
  for (int filter = ioPNG_FILTER_NONE; filter <= ioPNG_FILTER_PAETH; ++filter) {
    p = TIOParams();
    p.PNG_Filter = TIOPNGFilter(filter);
    p.PNG_Compression = 0;
    const std::vector<TChunk> ch = Chunks(Save(img, &p));
    const TChunk* idat = Find(ch, "IDAT");
    ASSERT_NE(idat, nullptr);
    // Each row is one filter byte and 64 * 3 samples, so row y starts at y * 193.
    std::vector<uint8_t> raw(size_t(32) * (1 + 64 * 3));
    uLongf n = uLongf(raw.size());
    // Only the first IDAT is inflated, so the whole zlib stream has to fit in that chunk; a stream
    // continued in a second one would not give Z_OK.
    ASSERT_EQ(uncompress(raw.data(), &n, idat->Data.data(), uLong(idat->Data.size())), Z_OK);
    ASSERT_EQ(n, raw.size());
    for (int y = 0; y < 32; ++y) EXPECT_EQ(raw[size_t(y) * (1 + 64 * 3)], filter) << y;
  }
  p = TIOParams();
  p.PNG_Interlaced = true;
  p.DpiX = 72, p.DpiY = 300;
  const std::vector<uint8_t> f = Save(img, &p);
  const std::vector<TChunk> ch = Chunks(f);
  EXPECT_EQ(ch[0].Data[12], 1);  // Adam7
  const TChunk* phys = Find(ch, "pHYs");
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(BE32(&phys->Data[0]), 2835u);  // 72 dpi in pixels per metre
  // 300 / 0.0254 = 11811.02. The two resolutions differ so that swapped axes would show.
  EXPECT_EQ(BE32(&phys->Data[4]), 11811u);
  EXPECT_EQ(phys->Data[8], 1);
  TRaster back;
  TIOParams read;
  ASSERT_FALSE(LoadMemory(f, back, ioPNG, &read));
  EXPECT_TRUE(read.PNG_Interlaced);
  EXPECT_EQ(read.DpiX, 72);
  // 11811 * 0.0254 is 299.9994, so the reader has to round; cutting off the fraction would give
  // 299.
  EXPECT_EQ(read.DpiY, 300);
  EXPECT_TRUE(qbtest::SamePixels(back, img));
}

// Encodes with libpng's simplified writer, for inputs our writer never makes.
std::vector<uint8_t> Encode(png_uint_32 aFormat, int aW, int aH, const void* aPixels,
                            const void* aColormap = nullptr, int aColors = 0) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  im.width = png_uint_32(aW), im.height = png_uint_32(aH), im.format = aFormat;
  im.colormap_entries = png_uint_32(aColors);
  png_alloc_size_t size = 0;
  // The first call only measures. The second takes size as the room available and sets it to the
  // bytes written, hence the resize after it. A row stride of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_get_memory_size(im, size, 0, aPixels, 0, aColormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&im, out.data(), &size, 0, aPixels, 0, aColormap));
  out.resize(size);
  return out;
}

TEST(PngRead, TransparencyAndGrey) {
  // Palette with per-entry alpha (tRNS): 24-bit plus alpha.
  const uint8_t map[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0};
  // Row 0 uses entries 0 and 1, row 1 entries 2 and 1, so the alpha is 255, 128 and then 0, 128.
  const uint8_t idx[] = {0, 1, 2, 1};
  const std::vector<uint8_t> f = Encode(PNG_FORMAT_RGBA_COLORMAP, 2, 2, idx, map, 3);
  TRaster back;
  TIOParams p;
  ASSERT_FALSE(LoadMemory(f, back, ioPNG, &p));
  EXPECT_EQ(back.PixelFormat(), pf24RGB);
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_EQ(back.GetPixelRGB(0, 0), 0xFF0000u);
  EXPECT_EQ(back.AlphaChannel()->ScanLine(0)[1], 128);
  EXPECT_EQ(back.AlphaChannel()->ScanLine(1)[0], 0);
  EXPECT_EQ(p.ColorMapCount, 3);
  // Native: still 24-bit, a palette buffer cannot carry the alpha.
  p.IsNativePixelFormat = true;
  ASSERT_FALSE(LoadMemory(f, back, ioPNG, &p));
  EXPECT_EQ(back.PixelFormat(), pf24RGB);
  // Grey with alpha.
  const uint8_t ga[] = {10, 255, 20, 0, 30, 99, 40, 1};
  // The pairs are grey then alpha: pixel (0, 1) is grey 30 with alpha 99, and as 24-bit colour 30
  // becomes 0x1E in each channel.
  const std::vector<uint8_t> g = Encode(PNG_FORMAT_GA, 2, 2, ga);
  ASSERT_FALSE(LoadMemory(g, back, ioPNG, &p));
  EXPECT_EQ(back.PixelFormat(), pf8g);
  EXPECT_EQ(back.ScanLine(1)[0], 30);
  EXPECT_EQ(back.AlphaChannel()->ScanLine(1)[0], 99);
  p.IsNativePixelFormat = false;
  ASSERT_FALSE(LoadMemory(g, back, ioPNG, &p));
  EXPECT_EQ(back.PixelFormat(), pf24RGB);
  EXPECT_EQ(back.GetPixelRGB(0, 1), 0x1E1E1Eu);
  EXPECT_EQ(p.DpiX, 300);  // no pHYs: the default resolution
}

TEST(PngRead, BrokenFilesFailCleanly) {
  TRaster img;
  qbtest::RandomImage(img, 30, 20, 11);
  const std::vector<uint8_t> f = Save(img);
  // Capture stays on through every load below, so that the last check can require that nothing was
  // printed to stderr.
  testing::internal::CaptureStderr();
  // Truncation anywhere: Aborting; before the pixels the bitmap stays.
  for (size_t n : {size_t(4), size_t(20), size_t(40), f.size() / 2, f.size() - 13}) {
    // The signature and IHDR take 33 bytes: 4 cuts the signature, 20 the IHDR and 40 the header of
    // the next chunk. The last length drops the 12-byte IEND and one byte of the chunk before it.
    TRaster keep(2, 2, pf24RGB);
    keep.Fill(0x010203);
    TImageIO io(&keep);
    io.LoadFromMemory(TBytes(f.data(), n), ioPNG);
    EXPECT_TRUE(io.Aborting()) << n;
    if (n <= 40) {
      EXPECT_EQ(keep.GetPixelRGB(1, 1), 0x010203u) << n;
    }
  }
  // A bad CRC on the image data.
  std::vector<uint8_t> crc = f;
  for (size_t i = 8; i + 8 < crc.size(); ++i)
    if (std::memcmp(&crc[i], "IDAT", 4) == 0) {
      // i is at the chunk type and the data starts at i + 4, so this changes the seventh data byte
      // and leaves the stored CRC as it was.
      crc[i + 10] ^= 0x55;
      break;
    }
  TRaster back;
  EXPECT_TRUE(LoadMemory(crc, back));
  // A forged size, with a valid CRC: refused before allocating.
  std::vector<uint8_t> big = f;
  big[16] = 0, big[17] = 1, big[18] = 0x86, big[19] = 0xA0;  // width 100000
  big[20] = 0, big[21] = 1, big[22] = 0x86, big[23] = 0xA0;  // height 100000
  // The CRC covers the 4 type bytes and 13 data bytes from offset 12, and is stored big-endian at
  // 29. With the old CRC the file could be refused for that instead of its size.
  const uLong c = crc32(0, big.data() + 12, 17);
  big[29] = uint8_t(c >> 24), big[30] = uint8_t(c >> 16), big[31] = uint8_t(c >> 8),
  big[32] = uint8_t(c);
  TRaster keep(2, 2, pf24RGB);
  TImageIO io(&keep);
  io.LoadFromMemory(TBytes(big.data(), big.size()), ioPNG);
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("too large"), std::string::npos) << io.LastError();
  EXPECT_EQ(keep.Width(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
