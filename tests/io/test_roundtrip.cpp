// Every writer of the registry with every pixel format handed to it: our
// reader and an independent decoder get the same picture back.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "common/testutil.h"
#include "io/codec.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

// 16 flat colours in 16 x 16 blocks (so JPEG's 4:2:0 blocks stay flat);
// odd sizes reach the row tails.
void Picture(TRaster& aOut, TPixelFormat aFormat, bool aAlpha) {
  TRaster rgb(37, 35, pf24RGB);
  static const uint32_t kColours[16] = {0x000000, 0xFFFFFF, 0xC01020, 0x20B040, 0x2040D0, 0xE0E020,
                                        0x20E0E0, 0xD020D0, 0x808080, 0x404040, 0xC0C0C0, 0x804000,
                                        0x008040, 0x400080, 0xFF8000, 0x0080FF};
  for (int y = 0; y < rgb.Height(); ++y)
    for (int x = 0; x < rgb.Width(); ++x)
      rgb.SetPixelRGB(x, y, kColours[(x / 16 + 3 * (y / 16)) % 16]);
  if (aFormat == pf1g) {  // black and white blocks
    for (int y = 0; y < rgb.Height(); ++y)
      for (int x = 0; x < rgb.Width(); ++x)
        rgb.SetPixelRGB(x, y, ((x / 16 + y / 16) & 1) ? 0xFFFFFF : 0x000000);
  }
  if (aFormat == pf24RGB)
    aOut = rgb;
  else {
    ASSERT_TRUE(ConvertRaster(rgb, aOut, aFormat)) << PixelFormatName(aFormat);
  }
  if (aAlpha) {
    TRaster* a = aOut.AlphaChannel();
    for (int y = 0; y < a->Height(); ++y)
      for (int x = 0; x < a->Width(); ++x)
        a->ScanLine(y)[x] = uint8_t(((x / 16 + y / 16) % 3) * 127);
    a->SyncFull();
  }
}

struct TCase {
  int FileType;
  TPixelFormat Format;
  bool Alpha;
};
std::string CaseName(const testing::TestParamInfo<TCase>& aInfo) {
  const TFileFormatInfo* f = FindFileFormatByType(aInfo.param.FileType);
  std::ostringstream s;
  s << f->Id << "_" << PixelFormatName(aInfo.param.Format) << (aInfo.param.Alpha ? "_alpha" : "");
  return s.str();
}

std::vector<TCase> AllCases() {
  std::vector<TCase> out;
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    if (!f.Codec || !f.Codec->Write || !f.CanWrite) continue;
    for (TPixelFormat pf :
         {pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f, pfCMYK, pf48RGB, pfCIELab, pf32RGB})
      out.push_back({f.FileType, pf, false});
    out.push_back({f.FileType, pf24RGB, true});
  }
  return out;
}

// How close the decoded colours must be: JPEG is lossy, float sources may
// be rounded differently on the way to 8 bits. 16-bit sources are exact
// through our reader (PNG and TIFF keep their samples, the other writers
// take the conversion's 8 bits); an independent decoder that brings 16-bit
// samples to 8 bits its own way may be 1 off (aOwnRounding).
int Tolerance(const TCase& aCase, bool aOwnRounding) {
  if (aCase.FileType == ioJPEG) return 12;
  if (aCase.Format == pf32f || aOwnRounding) return 1;
  return 0;
}

// Compares colours where the source is visible, and alpha where the file
// kept it.
void Expect(const TRGBA& aWant, TRGBA aGot, const TCase& aCase, bool aGotAlpha,
            const std::string& aWho, bool aOwnRounding = false) {
  ASSERT_EQ(aGot.Width, aWant.Width) << aWho;
  ASSERT_EQ(aGot.Height, aWant.Height) << aWho;
  const bool alphaKept = aCase.Alpha && aGotAlpha && aCase.FileType != ioGIF;
  int worst = 0;
  std::string where;
  for (int y = 0; y < aWant.Height; ++y)
    for (int x = 0; x < aWant.Width; ++x) {
      const uint8_t* w = aWant.At(x, y);
      const uint8_t* g = aGot.At(x, y);
      if (w[3] == 0 && (g[3] == 0 || !aCase.Alpha)) continue;  // invisible either way
      if (aCase.FileType == ioGIF && g[3] == 0) continue;      // GIF: binary transparency
      // JPEG: chroma is upsampled across the block edges; compare inside.
      if (aCase.FileType == ioJPEG && (x % 16 < 2 || x % 16 > 13 || y % 16 < 2 || y % 16 > 13))
        continue;
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int(w[c]) - int(g[c]));
        if (d > worst) {
          worst = d;
          std::ostringstream s;
          s << "(" << x << "," << y << ")";
          where = s.str();
        }
      }
      if (alphaKept && w[3] != g[3]) {
        ADD_FAILURE() << aWho << ": alpha at (" << x << "," << y << ") " << int(g[3]) << " vs "
                      << int(w[3]);
        return;
      }
    }
  EXPECT_LE(worst, Tolerance(aCase, aOwnRounding)) << aWho << ": colours differ at " << where;
}

class RoundTrip : public testing::TestWithParam<TCase> {};

TEST_P(RoundTrip, OurReaderAndAnIndependentDecoderAgree) {
  const TCase& c = GetParam();
  TRaster src;
  Picture(src, c.Format, c.Alpha);
  const TRGBA want = ToRGBA(src);
  TImageIO io(&src);
  const std::vector<uint8_t> file = io.SaveToMemory(c.FileType);
  ASSERT_FALSE(io.Aborting()) << io.LastError();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(FindFileFormatByContent(TBytes(file.data(), file.size())), c.FileType);

  TRaster back;
  TImageIO in(&back);
  in.LoadFromMemory(TBytes(file.data(), file.size()), c.FileType);
  ASSERT_FALSE(in.Aborting()) << in.LastError();
  Expect(want, ToRGBA(back), c, back.HasAlphaChannel(), "our reader");
  if (c.FileType == ioPNG && c.Alpha) {
    EXPECT_TRUE(back.HasAlphaChannel());
  }

  if (!PillowAvailable()) GTEST_SKIP() << "python3 with PIL not installed";
  qbtest::TTempDir dir;
  const std::string path = dir.File("rt." + FindFileFormatByType(c.FileType)->Id);
  WriteFile(path, file);
  TRGBA other;
  std::string error;
  // 16-bit samples: ImageMagick scales them to 8 bits, Pillow clips them.
  const bool deep =
      (c.Format == pf16g || c.Format == pf48RGB) && (c.FileType == ioPNG || c.FileType == ioTIFF);
  ASSERT_TRUE(DecodeWithPillow(path, other, &error, deep)) << error;
  bool otherAlpha = false;
  for (size_t i = 3; i < other.Px.size(); i += 4) otherAlpha |= other.Px[i] != 255;
  Expect(want, other, c, otherAlpha, deep ? "ImageMagick" : "Pillow", deep);
}

INSTANTIATE_TEST_SUITE_P(Writers, RoundTrip, testing::ValuesIn(AllCases()), CaseName);

}  // namespace
