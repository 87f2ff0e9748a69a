// BMP: header variants, bit counts, RLE, bit fields, the 1-bit and 32-bit
// rules, writing with every version, and hostile files built in code.
#include <gtest/gtest.h>

#include <cstring>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

// Builds BMP files byte by byte and checks what the reader makes of them, then saves rasters and
// checks the writer's bytes and the way back. The read tests describe a file as a struct, turn it
// into bytes and load it with a fresh raster, getting pixels, parameters and error text together.
// The tests often change a few fields of the same description and build again, so a later step
// inherits what earlier ones set. The write tests look at fixed header offsets first and then
// reload the file, so a fault shared by reader and writer would still show in the bytes. Numbers
// in the file are little-endian, and the byte helpers rely on the caller for room in the vector.
void Put16(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = uint8_t(v), d[at + 1] = uint8_t(v >> 8);
}
// Negative sizes are cast by the callers: a height of -2 is stored as 0xFFFFFFFE, the two's
// complement form a top-down file uses.
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
         uint32_t(d[at + 3]) << 24;
}

// A BMP file: header of aHeaderSize, palette (4-byte entries, 3 for the
// core header), optional masks, then aPixels as given.
struct TBmp {
  // The defaults describe a 4x3 image at 24 bits with a 40-byte header. Nothing ties the fields
  // together, which is what lets a test forge a size or leave a palette short.
  int HeaderSize = 40, Width = 4, Height = 3, Bits = 24;
  uint32_t Compression = 0, ColorsUsed = 0, PPM = 0;
  std::vector<TRGB> Palette;
  // Written right after the header and before the palette, red, green, blue in that order.
  std::vector<uint32_t> Masks;
  // Taken as they are: the test supplies row padding and the bottom-up row order itself.
  std::vector<uint8_t> Pixels;
  bool OmitOffset = false;
  std::vector<uint8_t> Build() const {
    const size_t entry = HeaderSize == 12 ? 3 : 4;
    // At least 54 bytes, so the fields of a 40-byte header can be written at their offsets even
    // when HeaderSize is smaller; the resize below then cuts off what does not belong.
    std::vector<uint8_t> d(std::max<size_t>(14 + size_t(HeaderSize), 54), 0);
    d[0] = 'B', d[1] = 'M';
    Put32(d, 14, uint32_t(HeaderSize));
    // The 12-byte header has 16-bit sizes and no compression, resolution or colour count, so those
    // members have no effect with it.
    if (HeaderSize == 12) {
      Put16(d, 18, uint32_t(Width)), Put16(d, 20, uint32_t(Height)), Put16(d, 22, 1),
          Put16(d, 24, uint32_t(Bits));
    } else {
      Put32(d, 18, uint32_t(Width)), Put32(d, 22, uint32_t(Height)), Put16(d, 26, 1),
          Put16(d, 28, uint32_t(Bits)), Put32(d, 30, Compression), Put32(d, 38, PPM),
          Put32(d, 42, PPM), Put32(d, 46, ColorsUsed);
    }
    // With HeaderSize 16 this leaves 30 bytes, ending just after the bit count at 28; compression
    // and resolution are gone.
    d.resize(14 + size_t(HeaderSize));  // a short header keeps only its first fields
    for (uint32_t m : Masks)
      d.push_back(uint8_t(m)), d.push_back(uint8_t(m >> 8)), d.push_back(uint8_t(m >> 16)),
          d.push_back(uint8_t(m >> 24));
    for (const TRGB& c : Palette) {
      d.push_back(c.b), d.push_back(c.g), d.push_back(c.r);
      if (entry == 4) d.push_back(0);
    }
    // Set before the pixels are appended, when the size equals the position of the first pixel
    // byte: 54 for a plain 24-bit file.
    if (!OmitOffset) Put32(d, 10, uint32_t(d.size()));
    d.insert(d.end(), Pixels.begin(), Pixels.end());
    // The file size has to wait until the pixels are in.
    Put32(d, 2, uint32_t(d.size()));
    return d;
  }
};

struct TLoaded {
  TRaster R;
  TIOParams P;
  bool Aborted = false;
  std::string Error;
};
// Each call starts with an empty raster and default parameters, so no result leaks from one load
// to the next. The parameters are copied out after loading because the reader fills in what it
// found.
TLoaded Load(const std::vector<uint8_t>& aFile, bool aNative = false, bool aAlpha = false) {
  TLoaded out;
  TImageIO io(&out.R);
  io.Params.IsNativePixelFormat = aNative;
  io.Params.BMP_HandleTransparency = aAlpha;
  io.LoadFromMemory(TBytes(aFile.data(), aFile.size()), ioBMP);
  out.Aborted = io.Aborting();
  out.Error = io.LastError();
  out.P.Assign(io.Params);
  return out;
}

TEST(BmpRead, ResolutionOrientationAndHeaders) {
  TBmp b;
  b.Width = 2, b.Height = 2;
  // A row is 2 * 3 = 6 bytes, padded with two zeros to a multiple of four.
  b.Pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};  // bottom row first
  TLoaded l = Load(b.Build());
  ASSERT_FALSE(l.Aborted) << l.Error;
  // PPM is 0 here, so the file states no resolution and 300 is the value reported.
  EXPECT_EQ(l.P.DpiX, 300);
  EXPECT_EQ(l.P.DpiY, 300);
  EXPECT_EQ(l.R.PixelFormat(), pf24RGB);
  EXPECT_EQ(l.R.GetPixelRGB(0, 1), 0x030201u);  // the file's first row is the bottom one
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0x0C0B0Au);
  EXPECT_EQ(l.P.BMP_Version, ioBMP_BM3);
  EXPECT_EQ(l.P.ImageCount, 1);
  EXPECT_EQ(l.P.BitsPerSample, 8);
  EXPECT_EQ(l.P.SamplesPerPixel, 3);

  b.PPM = 3780;   // 96.012 dpi
  b.Height = -2;  // top-down
  l = Load(b.Build());
  ASSERT_FALSE(l.Aborted) << l.Error;
  EXPECT_EQ(l.P.DpiX, 96);
  // The sign only gives the row order; the reported height is positive.
  EXPECT_EQ(l.P.Height, 2);
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0x030201u);  // now the first row is the top one

  const struct {
    int Size;
    TIOBMPVersion Version;
  } headers[] = {{12, ioBMP_BMOS2V1}, {16, ioBMP_BM},  {52, ioBMP_BM}, {56, ioBMP_BM},
                 {64, ioBMP_BMOS2V2}, {108, ioBMP_BM}, {124, ioBMP_BM}};
  for (const auto& h : headers) {
    TBmp v;
    v.HeaderSize = h.Size, v.Width = 1, v.Height = 1, v.PPM = 3780;
    v.Pixels = {9, 8, 7, 0};
    l = Load(v.Build());
    ASSERT_FALSE(l.Aborted) << h.Size << ": " << l.Error;
    EXPECT_EQ(l.P.BMP_Version, h.Version) << h.Size;
    EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0x070809u) << h.Size;
    // The 12- and 16-byte headers end before the resolution field, so they fall back to 300
    // although PPM is set.
    EXPECT_EQ(l.P.DpiX, h.Size == 12 || h.Size == 16 ? 300 : 96) << h.Size;
  }
  // Sizes that match no known header must be refused, including ones between valid sizes and ones
  // too short to hold the basic fields.
  for (int bad : {66, 100, 8, 0}) {
    TBmp v;
    v.HeaderSize = bad;
    v.Pixels.assign(64, 0);
    EXPECT_TRUE(Load(v.Build()).Aborted) << bad;
  }
}

TEST(BmpRead, OneBitIsBlackAndWhite) {
  TBmp b;
  b.Bits = 1, b.Width = 3, b.Height = 1;
  // The top bits are 1, 0, 1, so pixels 0 and 2 use palette entry 1 and pixel 1 uses entry 0.
  b.Pixels = {0b10100000, 0, 0, 0};
  b.Palette = {{255, 255, 255}, {0, 0, 0}};  // white, black: inverted so black stays black
  TLoaded l = Load(b.Build());
  ASSERT_FALSE(l.Aborted) << l.Error;
  ASSERT_EQ(l.R.PixelFormat(), pf1g);
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0x000000u);  // bit 1 = palette black
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0xFFFFFFu);
  EXPECT_EQ(l.P.BitsPerSample, 1);
  EXPECT_EQ(l.P.SamplesPerPixel, 1);
  b.Palette = {{0, 0, 255}, {255, 0, 0}};  // red, blue: colours ignored, 0 black 1 white
  l = Load(b.Build());
  ASSERT_FALSE(l.Aborted);
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0xFFFFFFu);
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0x000000u);
  // Ignoring the colours for the pixels does not lose them: the palette is still reported in the
  // parameters.
  EXPECT_EQ(l.P.ColorMapCount, 2);
  EXPECT_EQ(l.P.ColorMap[0], (TRGB{0, 0, 255}));
}

TEST(BmpRead, PalettesNativeAndShort) {
  TBmp b;
  b.Bits = 8, b.Width = 4, b.Height = 1, b.ColorsUsed = 2;
  b.Palette = {{10, 20, 30}, {40, 50, 60}};
  // Four one-byte indices fill a row exactly, so no padding is needed.
  b.Pixels = {0, 1, 200, 1};  // 200 is past the palette: black
  TLoaded l = Load(b.Build());
  ASSERT_FALSE(l.Aborted) << l.Error;
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0x1E140Au);
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0x3C3228u);
  EXPECT_EQ(l.R.GetPixelRGB(2, 0), 0x000000u);
  // In native format the stored index 200 survives, and the palette has 256 entries although the
  // file holds two. Without it, the same pixel is resolved to black above.
  l = Load(b.Build(), true);
  ASSERT_EQ(l.R.PixelFormat(), pf8p);
  EXPECT_EQ(l.R.ScanLine(0)[2], 200);
  EXPECT_EQ(l.R.PaletteLength(), 256);
  EXPECT_EQ(l.R.GetPaletteColor(1), (TRGB{40, 50, 60}));
  // 4 bits, high nibble first.
  b.Bits = 4, b.ColorsUsed = 0;
  b.Palette.assign(16, TRGB{});
  b.Palette[3] = {3, 3, 3}, b.Palette[12] = {12, 12, 12};
  b.Pixels = {0x3C, 0xC3, 0, 0};
  l = Load(b.Build(), true);
  ASSERT_FALSE(l.Aborted) << l.Error;
  EXPECT_EQ(l.R.PaletteLength(), 16);
  EXPECT_EQ(std::vector<uint8_t>(l.R.ScanLine(0), l.R.ScanLine(0) + 4),
            (std::vector<uint8_t>{3, 12, 12, 3}));
  EXPECT_EQ(l.P.BitsPerSample, 4);
  // A palette that runs past the end of the file.
  b.Palette.resize(3);
  b.Pixels.clear();
  l = Load(b.Build());
  EXPECT_TRUE(l.Aborted);
  EXPECT_NE(l.Error.find("palette"), std::string::npos) << l.Error;
}

TEST(BmpRead, SixteenAndThirtyTwoBits) {
  TBmp b;
  b.Bits = 16, b.Width = 2, b.Height = 1;
  // As little-endian words these are 0x7FFF, with all three fields at 31, and 0x7C00, with only
  // red at 31.
  b.Pixels = {0xFF, 0x7F, 0x00, 0x7C};  // 5-5-5 without masks: white, red
  TLoaded l = Load(b.Build());
  ASSERT_FALSE(l.Aborted) << l.Error;
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0xF8F8F8u);  // 31 -> 248, no replication
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0xF80000u);
  EXPECT_EQ(l.P.BitsPerSample, 5);
  b.Compression = 3;
  b.Masks = {0xF800, 0x07E0, 0x001F};  // 5-6-5
  b.Pixels = {0xE0, 0x07, 0x1F, 0x00};
  l = Load(b.Build());
  ASSERT_FALSE(l.Aborted) << l.Error;
  // Green has six bits here, so its maximum 63 is shifted by two and gives 252, while five-bit
  // blue gives 248.
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0x00FC00u);
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0x0000F8u);

  TBmp c;
  c.Bits = 32, c.Width = 2, c.Height = 1;
  c.Pixels = {1, 2, 3, 128, 4, 5, 6, 0};
  l = Load(c.Build());
  ASSERT_FALSE(l.Aborted);
  EXPECT_FALSE(l.R.HasAlphaChannel());  // the fourth byte is ignored by default
  EXPECT_EQ(l.R.GetPixelRGB(1, 0), 0x060504u);
  EXPECT_EQ(l.P.SamplesPerPixel, 4);
  l = Load(c.Build(), false, true);
  ASSERT_TRUE(l.R.HasAlphaChannel());
  EXPECT_EQ(l.R.AlphaChannel()->ScanLine(0)[0], 128);
  EXPECT_EQ(l.R.AlphaChannel()->ScanLine(0)[1], 0);
  // A fourth byte that is the same extreme value everywhere carries no usable transparency, so
  // even with the option on no channel is made.
  for (uint8_t a : {0, 255}) {  // all 0 or all opaque: no alpha channel
    c.Pixels[3] = c.Pixels[7] = a;
    l = Load(c.Build(), false, true);
    EXPECT_FALSE(l.R.HasAlphaChannel()) << int(a);
  }
  // Bit fields in another byte order.
  c.Compression = 3;
  c.Masks = {0xFF000000, 0x00FF0000, 0x0000FF00};
  // The first pixel reads as the word 0x01020300, and the masks pick 1, 2 and 3 from its top three
  // bytes.
  c.Pixels = {0, 3, 2, 1, 0, 6, 5, 4};
  l = Load(c.Build());
  EXPECT_EQ(l.R.GetPixelRGB(0, 0), 0x010203u);
}

// Two rows of six pixels that together use a run, an absolute stretch, an end of row, a delta and
// an end of image. The first row is filled completely; the second only at x = 2 and 3, so the
// skipped pixels show what the reader leaves there.
std::vector<uint8_t> Rle8Image() {
  return {3, 7,              // run of 3
          0, 3, 1, 2, 3, 0,  // absolute 3, padded
          0, 0,              // end of row
          0, 2, 2, 0,        // delta right 2
          2, 9,              // run of 2 at x = 2
          0, 1};             // end of image
}

TEST(BmpRead, RleDecoding) {
  TBmp b;
  b.Bits = 8, b.Width = 6, b.Height = 2, b.Compression = 1, b.ColorsUsed = 10;
  for (int i = 0; i < 10; ++i) b.Palette.push_back(TRGB{uint8_t(i * 10), 0, 0});
  b.Pixels = Rle8Image();
  TLoaded l = Load(b.Build(), true);
  ASSERT_FALSE(l.Aborted) << l.Error;
  EXPECT_EQ(l.P.BMP_Compression, ioBMP_RLE);
  // File row 0 is the bottom row.
  EXPECT_EQ(std::vector<uint8_t>(l.R.ScanLine(1), l.R.ScanLine(1) + 6),
            (std::vector<uint8_t>{7, 7, 7, 1, 2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(l.R.ScanLine(0), l.R.ScanLine(0) + 6),
            (std::vector<uint8_t>{0, 0, 9, 9, 0, 0}));
  // Runs past the row are dropped, runs past the image go nowhere.
  b.Pixels = {200, 5, 0, 0, 250, 6, 0, 0, 100, 7, 0, 200, 0, 0};
  b.Pixels.resize(b.Pixels.size() + 200, 1);
  l = Load(b.Build(), true);
  EXPECT_EQ(std::vector<uint8_t>(l.R.ScanLine(1), l.R.ScanLine(1) + 6),
            (std::vector<uint8_t>(6, 5)));
  EXPECT_EQ(l.R.ScanLine(0)[5], 6);
  // RLE4: nibbles alternate, high first.
  TBmp c;
  c.Bits = 4, c.Width = 5, c.Height = 1, c.Compression = 2;
  c.Palette.assign(16, TRGB{});
  // The byte 0x12 alternates its nibbles over five pixels: 1, 2, 1, 2, 1.
  c.Pixels = {5, 0x12, 0, 1};
  l = Load(c.Build(), true);
  ASSERT_FALSE(l.Aborted) << l.Error;
  EXPECT_EQ(std::vector<uint8_t>(l.R.ScanLine(0), l.R.ScanLine(0) + 5),
            (std::vector<uint8_t>{1, 2, 1, 2, 1}));
  c.Pixels = {0, 3, 0x34, 0x50, 0, 1};  // absolute 3 nibbles, 2 bytes (even)
  l = Load(c.Build(), true);
  EXPECT_EQ(std::vector<uint8_t>(l.R.ScanLine(0), l.R.ScanLine(0) + 3),
            (std::vector<uint8_t>{3, 4, 5}));
  // Data that stops before the image is done: what is there shows, and the
  // read reports the truncation.
  b.Pixels = {3, 7, 0, 5, 1, 2};
  l = Load(b.Build(), true);
  EXPECT_TRUE(l.Aborted);
  EXPECT_NE(l.Error.find("truncated"), std::string::npos) << l.Error;
  ASSERT_EQ(l.R.Width(), 6);
  EXPECT_EQ(l.R.ScanLine(1)[0], 7);
}

TEST(BmpRead, HostileFilesFailCleanly) {
  TBmp ok;
  ok.Width = 4, ok.Height = 4;
  ok.Pixels.assign(48, 0x55);
  const std::vector<uint8_t> good = ok.Build();
  // Every truncation of a good file: never a crash, never success with
  // missing rows.
  for (size_t n = 0; n < good.size(); ++n) {
    TLoaded l = Load(std::vector<uint8_t>(good.begin(), good.begin() + long(n)));
    EXPECT_TRUE(l.Aborted) << n;
  }
  struct TCase {
    const char* Name;
    TBmp B;
  };
  std::vector<TCase> cases;
  TBmp huge = ok;
  huge.Width = 100000, huge.Height = 100000;
  cases.push_back({"forged size", huge});
  TBmp negative = ok;
  negative.Width = -4;
  cases.push_back({"negative width", negative});
  TBmp zero = ok;
  zero.Height = 0;
  cases.push_back({"zero height", zero});
  TBmp bits = ok;
  bits.Bits = 7;
  cases.push_back({"odd bit count", bits});
  TBmp comp = ok;
  comp.Compression = 9;
  cases.push_back({"odd compression", comp});
  TBmp pal = ok;
  // The file has 6 * 4 = 24 palette bytes and 16 pixel bytes, far short of the 1024 that 256
  // entries take.
  pal.Bits = 8, pal.ColorsUsed = 0xFF000006;  // counts as 256 entries that are not there
  pal.Pixels.assign(16, 0);
  pal.Palette.assign(6, TRGB{});
  cases.push_back({"short palette", pal});
  for (const TCase& c : cases) {
    // A filled raster is loaded into directly, not through Load, so the test can see that a
    // refused file leaves the caller's image as it was.
    TRaster keep(3, 3, pf24RGB);
    keep.Fill(0x123456);
    TImageIO io(&keep);
    const std::vector<uint8_t> f = c.B.Build();
    io.LoadFromMemory(TBytes(f.data(), f.size()), ioBMP);
    EXPECT_TRUE(io.Aborting()) << c.Name;
    EXPECT_EQ(keep.Width(), 3) << c.Name;  // refused before allocating
    EXPECT_EQ(keep.GetPixelRGB(1, 1), 0x123456u) << c.Name;
  }
  // A data offset past the end of the file.
  std::vector<uint8_t> f = good;
  Put32(f, 10, 0x7FFFFFF0);
  EXPECT_TRUE(Load(f).Aborted);
  // Not a bitmap at all.
  f[0] = 'X';
  TLoaded l = Load(f);
  EXPECT_TRUE(l.Aborted);
  EXPECT_NE(l.Error.find("not a BMP"), std::string::npos);
}

// ---- writing ----------------------------------------------------------------

std::vector<uint8_t> Save(const TRaster& aImage, TIOParams* aParams = nullptr) {
  TImageIO io(const_cast<TRaster*>(&aImage));
  if (aParams) io.Params.Assign(*aParams);
  std::vector<uint8_t> out = io.SaveToMemory(ioBMP);
  EXPECT_FALSE(io.Aborting()) << io.LastError();
  if (aParams) aParams->Assign(io.Params);
  return out;
}

TEST(BmpWrite, DefaultIs24BitWith40ByteHeader) {
  TRaster img;
  qbtest::RandomImage(img, 5, 3, 1);
  TIOParams p;
  p.DpiX = 96, p.DpiY = 300;
  const std::vector<uint8_t> f = Save(img, &p);
  // A row is 5 * 3 = 15 bytes, padded to 16.
  ASSERT_EQ(f.size(), 54u + 16 * 3);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(Get32(f, 2), f.size());
  EXPECT_EQ(Get32(f, 10), 54u);
  EXPECT_EQ(Get32(f, 14), 40u);
  EXPECT_EQ(Get32(f, 18), 5u);
  EXPECT_EQ(Get32(f, 22), 3u);
  EXPECT_EQ(f[28], 24);
  EXPECT_EQ(Get32(f, 30), 0u);
  EXPECT_EQ(Get32(f, 34), 48u);    // image size
  // 96 dpi is 3779.5 pixels per metre, rounded up to 3780; 300 dpi gives 11811. Two different
  // values catch swapped axes.
  EXPECT_EQ(Get32(f, 38), 3780u);  // round(96 / 2.54 * 100)
  EXPECT_EQ(Get32(f, 42), 11811u);
  EXPECT_EQ(Get32(f, 46), 0u);
  EXPECT_EQ(Get32(f, 50), 16777216u);
  TRaster back;
  // No file type is given, so this load also has to recognise the format.
  EXPECT_FALSE(LoadMemory(f, back));
  EXPECT_TRUE(qbtest::SamePixels(back, img));
}

TEST(BmpWrite, RleEncodingIsExact) {
  // One row: a run, three literals, a run.
  TRaster img(8, 1, pf8p);
  const uint8_t row[] = {1, 1, 1, 2, 3, 4, 5, 5};
  std::memcpy(img.ScanLine(0), row, 8);
  TIOParams p;
  p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.BMP_Compression = ioBMP_RLE;
  std::vector<uint8_t> f = Save(img, &p);
  EXPECT_EQ(Get32(f, 30), 1u);
  EXPECT_EQ(f[28], 8);
  EXPECT_EQ(Get32(f, 46), 256u);
  const std::vector<uint8_t> pixels(f.begin() + Get32(f, 10), f.end());
  // Read in pairs: three 1s; an absolute stretch of 2, 3, 4 with a pad byte to make its data even;
  // two 5s; end of row; end of image.
  EXPECT_EQ(pixels, (std::vector<uint8_t>{3, 1, 0, 3, 2, 3, 4, 0, 2, 5, 0, 0, 0, 1}));
  EXPECT_EQ(Get32(f, 34), pixels.size());
  TRaster back;
  TIOParams native;
  native.IsNativePixelFormat = true;
  ASSERT_FALSE(LoadMemory(f, back, ioBMP, &native));
  EXPECT_EQ(std::vector<uint8_t>(back.ScanLine(0), back.ScanLine(0) + 8),
            std::vector<uint8_t>(row, row + 8));
  // RLE4: pairs pack two nibbles.
  p.BitsPerSample = 4;  // the palette buffer's indices are below 16: kept as they are
  // Only the leading pair repeats. The other six values pack into three bytes, an odd number, so a
  // pad byte follows them.
  const uint8_t row4[] = {1, 1, 2, 3, 4, 6, 7, 8};
  std::memcpy(img.ScanLine(0), row4, 8);
  f = Save(img, &p);
  EXPECT_EQ(Get32(f, 30), 2u);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + Get32(f, 10), f.end()),
            (std::vector<uint8_t>{2, 0x11, 0, 6, 0x23, 0x46, 0x78, 0, 0, 0, 0, 1}));
  // Literal stretches are cut at 255.
  TRaster wide(300, 1, pf8p);
  // Odd columns hold 9 and even ones 0 to 6, so no neighbours are equal and nothing can be stored
  // as a run. The 300 literals therefore exceed the 255 one count byte can express.
  for (int x = 0; x < 300; ++x) wide.ScanLine(0)[x] = uint8_t(x % 2 ? 9 : x % 7);
  p.BitsPerSample = 8;
  f = Save(wide, &p);
  const size_t at = Get32(f, 10);
  EXPECT_EQ(f[at], 0);
  EXPECT_EQ(f[at + 1], 255);
  ASSERT_FALSE(LoadMemory(f, back, ioBMP, &native));
  EXPECT_TRUE(std::equal(back.ScanLine(0), back.ScanLine(0) + 300, wide.ScanLine(0)));
}

TEST(BmpWrite, EveryVersionAndBitCount) {
  // Only two colours, so a small palette loses nothing. A width of 13 needs row padding at 1, 4, 8
  // and 24 bits, and stripes up to four pixels wide give the RLE cases runs.
  TRaster img(13, 5, pf24RGB);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) img.SetPixelRGB(x, y, (x / 4 + y) % 3 == 0 ? 0xFF0000 : 0x0000FF);
  struct TCase {
    TIOBMPVersion Version;
    int Bits, Samples;
    TIOBMPCompression Comp;
    uint32_t HeaderSize;
  } cases[] = {
      {ioBMP_BM3, 1, 1, ioBMP_UNCOMPRESSED, 40},
      {ioBMP_BM3, 4, 1, ioBMP_UNCOMPRESSED, 40},
      {ioBMP_BM3, 4, 1, ioBMP_RLE, 40},
      {ioBMP_BM3, 8, 1, ioBMP_RLE, 40},
      {ioBMP_BMOS2V1, 8, 1, ioBMP_RLE, 12},
      {ioBMP_BMOS2V1, 8, 3, ioBMP_UNCOMPRESSED, 12},
      {ioBMP_BMOS2V2, 4, 1, ioBMP_UNCOMPRESSED, 64},
      {ioBMP_BM, 8, 3, ioBMP_UNCOMPRESSED, 40},
  };
  for (const TCase& c : cases) {
    TIOParams p;
    p.BMP_Version = c.Version, p.BitsPerSample = c.Bits, p.SamplesPerPixel = c.Samples;
    p.BMP_Compression = c.Comp;
    const std::vector<uint8_t> f = Save(img, &p);
    const std::string what = std::to_string(c.HeaderSize) + "/" + std::to_string(c.Bits);
    EXPECT_EQ(Get32(f, 14), c.HeaderSize) << what;
    if (c.HeaderSize == 12) {
      // With the 12-byte header the bit count lies at 14 + 10 = 24, not at 28.
      EXPECT_EQ(f[24], c.Samples == 1 ? c.Bits : 24) << what;
    }
    TRaster back;
    TIOParams read;
    ASSERT_FALSE(LoadMemory(f, back, ioBMP, &read)) << what;
    // Two colours survive every bit count (1 bit keeps them as its palette).
    if (c.Bits == 1) {
      EXPECT_EQ(read.ColorMapCount, 2);
      continue;
    }
    EXPECT_TRUE(qbtest::SamePixels(back, img)) << what;
  }
  // 1 bit from a 1-bit buffer: black, white palette and the rows as they are.
  TRaster bw(10, 2, pf1g);
  bw.Fill(0);
  bw.SetPixelRGB(3, 1, 0xFFFFFF);
  TIOParams p;
  p.BitsPerSample = 1;
  const std::vector<uint8_t> f = Save(bw, &p);
  EXPECT_EQ(f[28], 1);
  EXPECT_EQ(Get32(f, 54), 0u);
  // The fourth byte of a palette entry is not a colour, so it is masked off.
  EXPECT_EQ(Get32(f, 58) & 0xFFFFFF, 0xFFFFFFu);
  TRaster back;
  ASSERT_FALSE(LoadMemory(f, back));
  EXPECT_TRUE(qbtest::SamePixels(back, bw));
  // Alpha: 32 bits; the alpha bytes only with BMP_HandleTransparency.
  TRaster a;
  qbtest::RandomImage(a, 4, 4, 3);
  // The value must be neither 0 nor 255, since the reader makes no alpha channel when all the
  // alpha bytes are one of those.
  a.AlphaChannel()->Fill(90);
  TIOParams tp;
  tp.BMP_HandleTransparency = true;
  const std::vector<uint8_t> fa = Save(a, &tp);
  EXPECT_EQ(fa[28], 32);
  EXPECT_EQ(Get32(fa, 50), 1u);
  ASSERT_FALSE(LoadMemory(fa, back, ioBMP, &tp));
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_EQ(back.AlphaChannel()->ScanLine(2)[2], 90);
  const std::vector<uint8_t> fb = Save(a);
  // Byte 3 of the first pixel: without the option the file still has four bytes a pixel, but the
  // 90 is replaced by 255.
  EXPECT_EQ(fb[54 + 3], 255);
}

}  // namespace
