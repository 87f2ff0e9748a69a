// 16-bit samples: PNG files written here byte by byte and TIFF files
// written by libtiff are read sample for sample and written back exactly;
// what our writers make of 16-bit pictures is read by ImageMagick at full
// depth; the 8-bit writers take the conversion's 8 bits.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "io/imageio.h"
#include "io_testutil.h"

namespace {

using qbiotest::LoadMemory;

// With 13 columns and 9 rows no Adam7 pass is empty, yet several end partway through a step: the
// first takes columns 0 and 8 of rows 0 and 8. Nine rows also leave a last TIFF strip of one row
// when MakeTiff puts four in a strip.
constexpr int kW = 13, kH = 9;  // odd sizes: the interlace passes are ragged

// The fixtures' samples: gradients whose neighbours differ in the low byte.
uint16_t Sample(int x, int y, int c) { return uint16_t(x * 4099 + y * 771 + c * 12345 + 0x55); }
// Wraps modulo 65536 through the cast: at (12,8) the sum is 58656 + 24008 + 77 = 82741, stored as
// 17205.
uint16_t Alpha(int x, int y) { return uint16_t(x * y * 611 + y * 3001 + 77); }
// Adding 128, half of 257 rounded down, before the division rounds to nearest: 128 gives 256 / 257
// = 0, 129 gives 1 and 65535 gives 255.
uint8_t Alpha8(int x, int y) { return uint8_t((Alpha(x, y) + 128) / 257); }  // round(a / 257)

// The shape of a fixture, shared by the PNG and TIFF builders and by Mismatch, so that file and
// expectation come from the same Sample and Alpha formulas.
struct TKind {
  const char* Name;
  int Colours;  // 1 grey, 3 RGB
  bool Alpha;
  // Alpha counts as one more sample, stored after the colours: "rgba" has 4, "grey+alpha" has 2.
  int Samples() const { return Colours + (Alpha ? 1 : 0); }
};
// The order matters: the TIFF test picks kinds by index, 0 for grey, 1 for grey+alpha and 3 for
// rgba.
constexpr TKind kKinds[] = {
    {"grey", 1, false}, {"grey+alpha", 1, true}, {"rgb", 3, false}, {"rgba", 3, true}};

// Copies the bytes instead of casting the pointer, so alignment does not matter; the value is in
// the machine's own byte order.
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// "" when aImage holds the fixture of aKind: its samples as they are (grey
// in pf16g, or repeated in pf48RGB; aInverted: 65535 - sample) and its
// alpha as round(a / 257); else the first difference.
std::string Mismatch(const TRaster& aImage, const TKind& aKind, bool aInverted = false) {
  const TPixelFormat f = aImage.PixelFormat();
  // Checked first, since the loops below index rows and columns up to kW and kH.
  if (aImage.Width() != kW || aImage.Height() != kH) return "size";
  // pf48RGB is accepted for every kind, pf16g just for grey ones; any other format would make the
  // byte offsets below meaningless.
  if (f != pf48RGB && !(f == pf16g && aKind.Colours == 1))
    return std::string("format ") + PixelFormatName(f);
  // Once this has passed, a kind with alpha has an alpha channel, so the loop can dereference
  // AlphaChannelOrNull().
  if (aImage.HasAlphaChannel() != aKind.Alpha) return "alpha channel";
  char buf[120];
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Grey widened to pf48RGB still has three samples to check, each against Sample(x, y, 0), so
      // a channel that differs from the other two is caught.
      for (int c = 0; c < (f == pf16g ? 1 : 3); ++c) {
        // pf48RGB stores blue, green, red.
        const uint8_t* p = aImage.ScanLine(y) + (f == pf16g ? 2 * x : 6 * x + 2 * (2 - c));
        uint16_t want = Sample(x, y, aKind.Colours == 3 ? c : 0);
        // Just the colours are inverted: a white-is-zero file changes the meaning of grey, not of
        // alpha.
        if (aInverted) want = uint16_t(65535 - want);
        if (Load16(p) != want) {
          std::snprintf(buf, sizeof buf, "sample %d of (%d,%d): %d, want %d", c, x, y, Load16(p),
                        want);
          return buf;
        }
      }
      if (aKind.Alpha && aImage.AlphaChannelOrNull()->ScanLine(y)[x] != Alpha8(x, y)) {
        std::snprintf(buf, sizeof buf, "alpha of (%d,%d): %d, want %d", x, y,
                      aImage.AlphaChannelOrNull()->ScanLine(y)[x], Alpha8(x, y));
        return buf;
      }
    }
  return "";
}

// The same 16-bit samples (compared in pf48RGB) and the same alpha.
bool SameDeep(const TRaster& aA, const TRaster& aB, std::string* aWhy) {
  // A common format lets a grey picture in pf16g equal the same picture in pf48RGB. Alpha is
  // compared on the originals further down, not on these copies.
  TRaster a, b;
  // A failed conversion returns false and leaves aWhy as it was, so the caller's message may end
  // without a reason.
  if (!ConvertRaster(aA, a, pf48RGB) || !ConvertRaster(aB, b, pf48RGB)) return false;
  if (!qbtest::SamePixels(a, b, aWhy)) return false;
  if (aA.HasAlphaChannel() != aB.HasAlphaChannel()) {
    *aWhy = "alpha channel";
    return false;
  }
  // The flags are known to be equal here, so one test is enough before both channels are
  // dereferenced.
  return !aA.HasAlphaChannel() ||
         qbtest::SamePixels(*aA.AlphaChannelOrNull(), *aB.AlphaChannelOrNull(), aWhy);
}

std::vector<uint8_t> Save(const TRaster& aImage, int aFileType, const TIOParams& aParams) {
  // TImageIO takes a pointer to a non-const picture, hence the cast; callers pass pictures they go
  // on comparing with afterwards.
  TImageIO io(const_cast<TRaster*>(&aImage));
  io.Params.Assign(aParams);
  std::vector<uint8_t> out = io.SaveToMemory(aFileType);
  // Not fatal: a failed save is recorded and whatever bytes came out are still returned, so a
  // caller's next step may fail as well.
  EXPECT_FALSE(io.Aborting()) << io.LastError();
  return out;
}

// aImage through our PNG and TIFF writers (with aParams) and back.
void ExpectRoundTrips(const TRaster& aImage, const TIOParams& aParams, const std::string& aWho) {
  for (const int type : {ioPNG, ioTIFF}) {
    TRaster back;
    TIOParams native;
    // Asks for the file's own format on reading, which brings grey back as pf16g. These are fresh
    // parameters: nothing from aParams helps the read.
    native.IsNativePixelFormat = true;
    // ASSERT returns from this helper alone: if the PNG does not read, the TIFF half is skipped
    // but the calling test goes on.
    ASSERT_FALSE(LoadMemory(Save(aImage, type, aParams), back, type, &native)) << aWho;
    std::string why;
    EXPECT_TRUE(SameDeep(aImage, back, &why))
        << aWho << " to " << (type == ioPNG ? "PNG" : "TIFF") << ": " << why;
  }
}

// ---- PNG fixtures, written by hand: stored filter, one IDAT ---------------

void PutBE(std::vector<uint8_t>& aOut, uint32_t aValue, int aBytes) {
  // Highest byte first, and bits above aBytes are dropped: 0x1234 in 2 bytes appends 0x12, then
  // 0x34.
  for (int i = aBytes - 1; i >= 0; --i) aOut.push_back(uint8_t(aValue >> (8 * i)));
}

// Appends one PNG chunk: length, type, data, checksum. aType must have at least four characters.
void Chunk(std::vector<uint8_t>& aOut, const char* aType, const std::vector<uint8_t>& aData) {
  PutBE(aOut, uint32_t(aData.size()), 4);
  // Taken after the length has been written, because the checksum covers the type and data but not
  // the length.
  const size_t at = aOut.size();
  aOut.insert(aOut.end(), aType, aType + 4);
  aOut.insert(aOut.end(), aData.begin(), aData.end());
  // The checksum is an argument, so it is computed before PutBE grows the vector and could move
  // the bytes it reads.
  PutBE(aOut, uint32_t(crc32(0, aOut.data() + at, uInt(aData.size() + 4))), 4);
}

// Builds the file without libpng's writer, so that the reader is tested against bytes that do not
// depend on our own PNG code. The rows of all passes follow one another in a single zlib stream.
std::vector<uint8_t> MakePng(const TKind& aKind, bool aInterlaced) {
  // Adam7's passes: first column and row, then the steps.
  static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr int kWhole[1][4] = {{0, 0, 1, 1}};
  // The loop bound below must agree with this choice: seven entries for Adam7, one for the whole
  // picture.
  const int(*passes)[4] = aInterlaced ? kPasses : kWhole;
  std::vector<uint8_t> raw;
  for (int p = 0; p < (aInterlaced ? 7 : 1); ++p) {
    const int* s = passes[p];
    if (s[0] >= kW || s[1] >= kH) continue;  // an empty pass has no rows
    // Pass {4, 0, 8, 8}, for example, takes columns 4 and 12 of rows 0 and 8.
    for (int y = s[1]; y < kH; y += s[3]) {
      // The filter byte that starts every row; 0 means the samples follow unfiltered.
      raw.push_back(0);
      for (int x = s[0]; x < kW; x += s[2]) {
        for (int c = 0; c < aKind.Colours; ++c) PutBE(raw, Sample(x, y, c), 2);
        if (aKind.Alpha) PutBE(raw, Alpha(x, y), 2);
      }
    }
  }
  // compressBound gives the worst case. zLen goes in as the room available and comes back as the
  // size used, to which z is then cut.
  std::vector<uint8_t> z(compressBound(uLong(raw.size())));
  uLongf zLen = uLongf(z.size());
  EXPECT_EQ(compress2(z.data(), &zLen, raw.data(), uLong(raw.size()), 9), Z_OK);
  z.resize(zLen);
  // PNG's colour type is made of bits, 2 for colour and 4 for alpha: grey 0, rgb 2, grey+alpha 4,
  // rgba 6.
  const int colourType = (aKind.Colours == 3 ? 2 : 0) | (aKind.Alpha ? 4 : 0);
  std::vector<uint8_t> ihdr;
  PutBE(ihdr, kW, 4);
  PutBE(ihdr, kH, 4);
  // Bit depth, colour type, compression method, filter method and interlace method; with the two
  // sizes this makes the 13 bytes of IHDR.
  ihdr.insert(ihdr.end(), {16, uint8_t(colourType), 0, 0, uint8_t(aInterlaced ? 1 : 0)});
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", {});
  return out;
}

TEST(DeepPng, FixturesReadSampleForSampleAndRoundTrip) {
  for (const TKind& k : kKinds)
    for (const bool interlaced : {false, true}) {
      const std::string who = std::string(k.Name) + (interlaced ? " interlaced" : "");
      const std::vector<uint8_t> file = MakePng(k, interlaced);
      TRaster img;
      TIOParams p;
      p.IsNativePixelFormat = true;
      ASSERT_FALSE(LoadMemory(file, img, ioPNG, &p)) << who;
      EXPECT_EQ(img.PixelFormat(), k.Colours == 1 ? pf16g : pf48RGB) << who;
      EXPECT_EQ(p.BitsPerSample, 16) << who;
      // The count is that of the file, alpha included, although the picture keeps its alpha in a
      // separate 8-bit channel.
      EXPECT_EQ(p.SamplesPerPixel, k.Samples()) << who;
      EXPECT_EQ(Mismatch(img, k), "") << who;
      // Without the native buffer grey is widened to pf48RGB, as 8-bit grey
      // is to pf24RGB.
      TRaster wide;
      ASSERT_FALSE(LoadMemory(file, wide, ioPNG));
      EXPECT_EQ(wide.PixelFormat(), pf48RGB) << who;
      EXPECT_EQ(Mismatch(wide, k), "") << who << ", not native";
      // p goes on to the writers as the read left it, not as fresh parameters.
      ExpectRoundTrips(img, p, who);
    }
}

TEST(DeepPng, TransparentColourOfSixteenBitsBecomesAlpha) {
  // RGB with a tRNS colour: the pixel of exactly that colour is clear; with
  // the colour's low bit changed, none is.
  const TKind rgb{"rgb", 3, false};
  const std::vector<uint8_t> file = MakePng(rgb, false);
  // At (4,2) red is 16396 + 1542 + 85 = 18023, or 0x4667; flipped it is 0x4666. A reader comparing
  // just the high bytes would clear the pixel both times and fail the second round.
  for (const uint16_t flip : {0, 1}) {
    std::vector<uint8_t> trns;
    for (int c = 0; c < 3; ++c) PutBE(trns, Sample(4, 2, c) ^ (c == 0 ? flip : 0), 2);
    // 8 bytes of signature and 25 of IHDR: length 4, type 4, data 13, checksum 4. tRNS has to
    // stand before IDAT, so it is inserted here.
    std::vector<uint8_t> withTrns(file.begin(), file.begin() + 33);  // signature and IHDR
    Chunk(withTrns, "tRNS", trns);
    withTrns.insert(withTrns.end(), file.begin() + 33, file.end());
    TRaster img;
    ASSERT_FALSE(LoadMemory(withTrns, img, ioPNG));
    ASSERT_EQ(img.PixelFormat(), pf48RGB);
    int clear = 0;
    if (const TRaster* a = img.AlphaChannelOrNull())
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) clear += a->ScanLine(y)[x] == 0;
    // With no alpha channel at all the count stays 0, which is also a right answer for the flipped
    // colour.
    EXPECT_EQ(clear, flip ? 0 : 1);
    if (!flip) {
      EXPECT_EQ(img.AlphaChannelOrNull()->ScanLine(2)[4], 0);
    }
    // Mismatch wants the alpha channel to be absent for this kind, so it is removed before the
    // colours are compared.
    img.RemoveAlphaChannel();
    EXPECT_EQ(Mismatch(img, rgb), "") << flip;  // the colours as stored
  }
}

TEST(DeepPng, BackgroundColourIsWrittenInTheSamplesRange) {
  for (const TPixelFormat f : {pf48RGB, pf16g}) {
    TRaster img;
    qbtest::RandomImage(img, kW, kH, 4, f);
    img.AlphaChannel()->Fill(100);
    TIOParams p;
    p.PNG_Background = 0x123456;
    const std::vector<uint8_t> file = Save(img, ioPNG, p);
    const std::string bytes(file.begin(), file.end());
    const size_t at = bytes.find("bKGD");
    ASSERT_NE(at, std::string::npos) << PixelFormatName(f);
    // Multiplying by 257 repeats the byte, widening 8 bits to 16: 0x12 becomes 0x1212. The
    // expected chunk therefore holds pairs of equal bytes.
    const int grey = GreyOf(0x12, 0x34, 0x56) * 257;
    const std::string want = f == pf48RGB ? std::string("\x12\x12\x34\x34\x56\x56", 6)
                                          : std::string{char(grey >> 8), char(grey & 255)};
    // The chunk's data starts right after the four letters of its type.
    EXPECT_EQ(bytes.substr(at + 4, want.size()), want) << PixelFormatName(f);
    TRaster back;
    TIOParams read;
    ASSERT_FALSE(LoadMemory(file, back, ioPNG, &read));
    // A grey file holds one background value, from which the three original components cannot be
    // recovered, so just the colour case is compared.
    if (f == pf48RGB) {
      EXPECT_EQ(read.PNG_Background, 0x123456u);
    }
  }
}

// ---- TIFF fixtures, written by libtiff ---------------------------------------

struct TTiffCase {
  uint16_t Compression;
  const char* Mode;  // "wl" little-endian, "wb" big-endian
  bool Planar = false;
  // Has an effect on grey kinds alone; MakeTiff gives three-colour kinds the RGB photometric
  // regardless.
  bool MinIsWhite = false;
};

// Goes through a file on disk, since TIFFOpen works on a path; the bytes are read back while dir
// is still in scope.
std::vector<uint8_t> MakeTiff(const TKind& aKind, const TTiffCase& aCase) {
  qbtest::TTempDir dir;
  const std::string path = dir.File("deep.tif");
  TIFF* t = TIFFOpen(path.c_str(), aCase.Mode);
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  const int n = aKind.Samples();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, n);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               aKind.Colours == 3 ? PHOTOMETRIC_RGB
               : aCase.MinIsWhite ? PHOTOMETRIC_MINISWHITE
                                  : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, aCase.Planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, aCase.Compression);
  // The predictor tag belongs to the LZW and deflate codecs, so it can be set just for them, and
  // after the compression has been chosen.
  if (aCase.Compression != COMPRESSION_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // The 9 rows make strips of 4, 4 and 1.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
  if (aKind.Alpha) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Sample s of a pixel: the colours come first, then alpha. White-is-zero files store these same
  // numbers, so the reader is expected to return them inverted.
  auto value = [&](int x, int y, int s) {
    return s < aKind.Colours ? Sample(x, y, s) : Alpha(x, y);
  };
  std::vector<uint16_t> row(size_t(kW) * n);
  // Planar files are written one whole plane after another, with s as the plane and one value per
  // pixel in row; otherwise a single round writes n interleaved values per pixel.
  for (int s = 0; s < (aCase.Planar ? n : 1); ++s)
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x)
        for (int i = 0; i < (aCase.Planar ? 1 : n); ++i)
          row[size_t(x) * (aCase.Planar ? 1 : n) + i] = value(x, y, aCase.Planar ? s : i);
      // The row is in the machine's byte order; libtiff swaps it when the mode asks for the other
      // one.
      EXPECT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), uint16_t(s)), 1);
    }
  // Closing writes out the last strip and the directory, so the file must not be read before this.
  TIFFClose(t);
  return qbiotest::ReadFile(path);
}

TEST(DeepTiff, FixturesReadSampleForSampleAndRoundTrip) {
  // Four kinds, three compressions and two byte orders give 24 cases; three special ones follow.
  std::vector<std::pair<TKind, TTiffCase>> cases;
  for (const TKind& k : kKinds)
    for (const uint16_t c : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE})
      for (const char* mode : {"wl", "wb"}) cases.push_back({k, {c, mode}});
  cases.push_back({kKinds[3], {COMPRESSION_LZW, "wb", true}});          // planes
  cases.push_back({kKinds[0], {COMPRESSION_NONE, "wl", false, true}});  // white is zero
  // The older of libtiff's two deflate codes, the loop above using the Adobe one. Grey is inverted
  // here and alpha is not.
  cases.push_back({kKinds[1], {COMPRESSION_DEFLATE, "wb", false, true}});
  for (const auto& [k, c] : cases) {
    const std::string who = std::string(k.Name) + " compression " + std::to_string(c.Compression) +
                            " " + c.Mode + (c.Planar ? " planar" : "") +
                            (c.MinIsWhite ? " white is zero" : "");
    TRaster img;
    TIOParams p;
    p.IsNativePixelFormat = true;
    ASSERT_FALSE(LoadMemory(MakeTiff(k, c), img, ioTIFF, &p)) << who;
    EXPECT_EQ(img.PixelFormat(), k.Colours == 1 ? pf16g : pf48RGB) << who;
    EXPECT_EQ(p.BitsPerSample, 16) << who;
    // Inverted samples are expected for white-is-zero files: the picture holds 65535 minus what
    // was stored.
    EXPECT_EQ(Mismatch(img, k, c.MinIsWhite), "") << who;
    // Written back with what the read left in the parameters: the same
    // compression, byte order, planes and photometric.
    ExpectRoundTrips(img, p, who);
  }
}

// A picture too large for the buffer limit at 16 bits, but not at 8, is
// read at 8 bits, every value rounded as the conversion rounds.
TEST(DeepRead, TooLargeForSixteenBitsIsReadAtEight) {
  // 256 * 256 pixels, where pixel (x,y) holds y * 256 + x, so each rounding step from 0 to 65535
  // is covered.
  constexpr int kSide = 256;  // every 16-bit value once
  std::vector<uint8_t> raw;
  for (int y = 0; y < kSide; ++y) {
    raw.push_back(0);
    for (int x = 0; x < kSide; ++x) PutBE(raw, uint32_t(y * kSide + x), 2);
  }
  std::vector<uint8_t> z(compressBound(uLong(raw.size())));
  uLongf zLen = uLongf(z.size());
  ASSERT_EQ(compress2(z.data(), &zLen, raw.data(), uLong(raw.size()), 6), Z_OK);
  z.resize(zLen);
  std::vector<uint8_t> ihdr, png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PutBE(ihdr, kSide, 4);
  PutBE(ihdr, kSide, 4);
  ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  qbtest::TTempDir dir;
  TIFF* t = TIFFOpen(dir.File("all.tif").c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSide);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  for (int y = 0; y < kSide; ++y) {
    std::vector<uint16_t> row(kSide);
    for (int x = 0; x < kSide; ++x) row[size_t(x)] = uint16_t(y * kSide + x);
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
  }
  TIFFClose(t);
  // The limit is global state, so it is put back at the end. From here on the checks must not
  // leave the test early, which is why a failed read uses EXPECT and continue instead of ASSERT.
  const uint64_t saved = GetMaxRasterBytes();
  // One byte less than the pf48RGB picture needs, so that 16 bits just fail to fit while pf24RGB,
  // at half the size per pixel, does.
  SetMaxRasterBytes(uint64_t(RasterRowBytes(kSide, pf48RGB)) * kSide - 1);
  for (const auto& [type, file] :
       {std::pair{ioPNG, png}, std::pair{ioTIFF, qbiotest::ReadFile(dir.File("all.tif"))}}) {
    TRaster img;
    const bool aborted = LoadMemory(file, img, type);
    EXPECT_FALSE(aborted) << type;
    if (aborted) continue;
    EXPECT_EQ(img.PixelFormat(), pf24RGB) << type;
    int wrong = 0;
    // Checking one of the three equal bytes is enough for grey. Value 128 must give 0 and 129 must
    // give 1; mere truncation to the high byte would give 0 for both.
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        wrong += img.ScanLine(y)[3 * x + 1] != (y * kSide + x + 128) / 257;
    EXPECT_EQ(wrong, 0) << type;
  }
  SetMaxRasterBytes(saved);
}

// ---- our 16-bit files read by ImageMagick -----------------------------------

bool HaveMagick() { return std::system("command -v identify >/dev/null 2>&1") == 0; }

// ImageMagick's red, green, blue and alpha samples of aPath at 16 bits;
// empty when it fails.
std::vector<uint16_t> MagickRGBA16(const std::string& aPath) {
  // The raw dump lands beside the input, so it lives in the same directory as the file under test.
  const std::string raw = aPath + ".raw";
  const std::string cmd =
      "convert '" + aPath + "' -depth 16 -endian MSB 'rgba:" + raw + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::vector<uint8_t> bytes = qbiotest::ReadFile(raw);
  std::vector<uint16_t> out(bytes.size() / 2);
  // The dump was asked for with the most significant byte first, so the pairs are joined by hand
  // and the result does not depend on the machine: 0x12, 0x34 gives 0x1234.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return out;
}

TEST(DeepWrite, ImageMagickReadsOurSixteenBitFilesAtFullDepth) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  // One picture to write; Set adjusts otherwise default parameters just before saving.
  struct TCase {
    const char* Name;
    int FileType;
    TPixelFormat Format;
    bool Alpha;
    int W, H;
    std::function<void(TIOParams&)> Set;
  };
  auto none = [](TIOParams&) {};
  auto interlaced = [](TIOParams& p) { p.PNG_Interlaced = true; };
  const TCase cases[] = {
      {"png rgb", ioPNG, pf48RGB, false, kW, kH, none},
      {"png grey+alpha", ioPNG, pf16g, true, kW, kH, none},
      {"png rgba interlaced", ioPNG, pf48RGB, true, kW, kH, interlaced},
      {"png grey interlaced", ioPNG, pf16g, false, kW, kH, interlaced},
      // Large enough for the stream to be deflated in pieces on the pool.
      {"png rgba large", ioPNG, pf48RGB, true, 400, 900, none},
      {"png grey large", ioPNG, pf16g, false, 1200, 900, none},
      {"tiff rgba", ioTIFF, pf48RGB, true, kW, kH, none},
      {"tiff grey+alpha", ioTIFF, pf16g, true, kW, kH,
       [](TIOParams& p) { p.TIFF_Photometric = ioTIFF_BLACKISZERO; }},
      {"tiff grey LZW big-endian", ioTIFF, pf16g, false, kW, kH,
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_LZW;
         p.TIFF_Photometric = ioTIFF_BLACKISZERO;
         p.TIFF_ByteOrder = ioBigEndian;
       }},
      {"tiff grey white is zero", ioTIFF, pf16g, false, kW, kH,
       [](TIOParams& p) { p.TIFF_Photometric = ioTIFF_WHITEISZERO; }},
      {"tiff rgb deflate planar", ioTIFF, pf48RGB, false, 300, 200,
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_DEFLATE;
         // TIFF's value for separate planes.
         p.TIFF_PlanarConf = 2;
       }},
  };
  qbtest::TTempDir dir;
  for (const TCase& c : cases) {
    TRaster img;
    ASSERT_TRUE(img.Allocate(c.W, c.H, c.Format));
    const int n = c.Format == pf16g ? 1 : 3;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x)
        for (int i = 0; i < n; ++i) {
          // Position i in memory counts from blue, Sample's channel from red, hence 2 - i.
          const uint16_t v = Sample(x, y, n == 3 ? 2 - i : 0);  // blue, green, red
          std::memcpy(img.ScanLine(y) + 2 * (size_t(x) * n + i), &v, 2);
        }
    if (c.Alpha)
      for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x) img.AlphaChannel()->ScanLine(y)[x] = uint8_t(x * 7 + y * 13);
    TIOParams p;
    c.Set(p);
    const std::string path = dir.File(std::string("out") + (c.FileType == ioPNG ? ".png" : ".tif"));
    qbiotest::WriteFile(path, Save(img, c.FileType, p));
    const std::vector<uint16_t> got = MagickRGBA16(path);
    // MagickRGBA16 returns nothing on failure, so this must stop the test before got is indexed.
    ASSERT_EQ(got.size(), size_t(c.W) * c.H * 4) << c.Name;
    int bad = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) {
        const uint16_t* px = got.data() + (size_t(y) * c.W + x) * 4;
        // The channels come back as red, green, blue, so there is no reversal here, and grey must
        // appear in all three. White-is-zero files need no inversion either, as the picture's own
        // values are expected. An alpha of 7 must come back as 1799, or 0x0707.
        for (int ch = 0; ch < 3; ++ch) bad += px[ch] != Sample(x, y, n == 3 ? ch : 0);
        // The 8-bit alpha is stored widened: a * 257.
        bad += px[3] != (c.Alpha ? uint8_t(x * 7 + y * 13) * 257 : 65535);
      }
    EXPECT_EQ(bad, 0) << c.Name;
  }
}

// The writers of 8-bit files take a 16-bit picture's 8 bits from the
// conversion: their files are those of the picture converted to 24-bit
// colour or (for grey) 8-bit grey, byte for byte.
TEST(DeepWrite, EightBitWritersTakeTheConversionsEightBits) {
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    // Formats without a working writer are passed over, as are PNG and TIFF, which keep the 16
    // bits.
    if (!f.Codec || !f.Codec->Write || !f.CanWrite || f.FileType == ioPNG || f.FileType == ioTIFF)
      continue;
    for (const TPixelFormat deep : {pf48RGB, pf16g}) {
      TRaster img;
      qbtest::RandomImage(img, 37, 21, 3, deep);
      const TIOParams p;
      const std::vector<uint8_t> file = Save(img, f.FileType, p);
      // One match is enough, since a writer may store grey either as colour or as grey. A pf48RGB
      // picture is held to the pf24RGB result alone: a file equal to the grey conversion would not
      // count.
      bool same = false;
      for (const TPixelFormat eight : {pf24RGB, pf8g}) {
        TRaster converted;
        ASSERT_TRUE(ConvertRaster(img, converted, eight));
        same |= (deep == pf16g || eight == pf24RGB) && Save(converted, f.FileType, p) == file;
      }
      EXPECT_TRUE(same) << f.Id << " " << PixelFormatName(deep);
    }
  }
}

}  // namespace
