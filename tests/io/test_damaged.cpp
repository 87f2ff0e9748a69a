// Damaged files: a reader that gets past damage and returns a picture says
// what it got past in Params.ReadWarning; one that cannot fails as before;
// every read starts with the field empty.
#include <gtest/gtest.h>

#include <regex>

#include "common/damaged.h"
#include "common/testutil.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

constexpr int kW = 64, kH = 160;

const TRaster& Source() {
  static const TRaster r = [] {
    TRaster t;
    qbtest::RandomImage(t, kW, kH, 21);
    return t;
  }();
  return r;
}

std::vector<uint8_t> Good(int aFileType, bool aProgressive = false) {
  TRaster copy;
  copy.Assign(Source());
  TImageIO io(&copy);
  io.Params.JPEG_Progressive = aProgressive;
  std::vector<uint8_t> out = io.SaveToMemory(aFileType);
  if (io.Aborting()) throw std::runtime_error(io.LastError());
  return out;
}

TRaster Decode(const std::vector<uint8_t>& aFile) {
  TRaster r;
  if (LoadMemory(aFile, r)) throw std::runtime_error("the good file does not read");
  return r;
}

// 8-bit samples, aSpp per pixel, rows of a smooth ramp.
std::vector<uint8_t> Samples(int aSpp) {
  std::vector<uint8_t> s(size_t(kW) * kH * aSpp);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7 / 5);
  return s;
}

struct TCase {
  const char* Name;
  std::vector<uint8_t> File;
  bool Reads;        // a picture comes out
  std::string Says;  // start of ReadWarning (read) or a part of LastError (failed)
};

TEST(DamagedFiles, SayWhatTheReadGotPastOrFail) {
  const std::vector<uint8_t> jpeg = Good(ioJPEG), png = Good(ioPNG), gif = Good(ioGIF);
  const TCase cases[] = {
      {"JPEG cut at 60 %", qbtest::CutAt(jpeg, 0.6), true, "truncated: "},
      {"progressive JPEG cut in a scan", qbtest::JpegCutInScan(Good(ioJPEG, true), 0.5), true,
       "truncated: the data ends in scan "},
      {"JPEG with stray bytes", qbtest::JpegStrayBytes(jpeg), true,
       "damaged data: Corrupt JPEG data: 3 extraneous bytes before marker 0xda"},
      {"PNG cut mid-IDAT", qbtest::PngCutMidIdat(png), false, "truncated file"},
      {"PNG without IEND", qbtest::PngWithoutEnd(png), true,
       "truncated: the file ends after the image data"},
      {"PNG with a bad tEXt checksum", qbtest::PngBadTextChecksum(png), true,
       "damaged data: tEXt: CRC error"},
      {"GIF cut mid-LZW", qbtest::GifCutMidLzw(gif), false, "truncated GIF data"},
      {"GIF whose data blocks stop early", qbtest::GifBlocksStopEarly(gif), false, "defective"},
      {"grey TIFF cut in the strips",
       qbtest::CutAt(qbtest::TiffDirectoryFirst(kW, kH, 1, Samples(1)), 0.98), false, "Read error"},
      {"CIE L*a*b* TIFF cut in the strips",
       qbtest::CutAt(qbtest::TiffDirectoryFirst(kW, kH, 8, Samples(3)), 0.98), true,
       "damaged data: "},
      {"BMP cut", qbtest::CutAt(Good(ioBMP), 0.6), false, "truncated pixel data"},
      {"PCX cut", qbtest::CutAt(Good(ioPCX), 0.6), false, "truncated image data"},
      {"TGA cut", qbtest::CutAt(Good(ioTGA), 0.6), false, "truncated"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRaster r;
    TImageIO io(&r);
    io.LoadFromMemory(TBytes(c.File.data(), c.File.size()));
    if (c.Reads) {
      ASSERT_FALSE(io.Aborting()) << io.LastError();
      EXPECT_EQ(io.Params.ReadWarning.rfind(c.Says, 0), 0u) << io.Params.ReadWarning;
      EXPECT_EQ(r.Width(), kW);
      EXPECT_EQ(r.Height(), kH);
    } else {
      EXPECT_TRUE(io.Aborting());
      EXPECT_NE(io.LastError().find(c.Says), std::string::npos) << io.LastError();
    }
  }
}

// The rows a cut JPEG reports are the rows that came from the data: they
// decode as in the whole file (but for the last few, whose chroma is
// smoothed with the rows below).
TEST(DamagedFiles, CutJpegCountsTheRowsItHad) {
  const std::vector<uint8_t> jpeg = Good(ioJPEG);
  const TRaster whole = Decode(jpeg);
  for (const double cut : {0.3, 0.6, 0.9}) {
    SCOPED_TRACE(cut);
    TRaster r;
    TIOParams p;
    ASSERT_FALSE(LoadMemory(qbtest::CutAt(jpeg, cut), r, ioUnknown, &p));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.ReadWarning, m, std::regex("truncated: (\\d+) of 160 rows")))
        << p.ReadWarning;
    const int rows = std::stoi(m[1]);
    EXPECT_GT(rows, int(cut * kH) - 48);
    EXPECT_LT(rows, int(cut * kH) + 16);
    for (int y = 0; y + 8 < rows; ++y)
      ASSERT_EQ(std::memcmp(r.ScanLine(y), whole.ScanLine(y), r.Rowlen()), 0) << "row " << y;
    // Past the data the decoder makes up flat grey blocks, never the picture.
    EXPECT_NE(std::memcmp(r.ScanLine(kH - 1), whole.ScanLine(kH - 1), r.Rowlen()), 0);
  }
  // Only the end marker missing: every row is there.
  TIOParams p;
  TRaster r;
  ASSERT_FALSE(LoadMemory(std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 2), r, ioUnknown, &p));
  EXPECT_EQ(p.ReadWarning.rfind("truncated: ", 0), 0u) << p.ReadWarning;
}

// Not every warning of libjpeg is damage: an unknown JFIF revision is
// counted (JPEG_WarningTot) but the picture is whole.
TEST(DamagedFiles, AHarmlessJpegWarningIsNoDamage) {
  std::vector<uint8_t> jpeg = Good(ioJPEG);
  ASSERT_EQ(std::memcmp(&jpeg[6], "JFIF", 5), 0);
  jpeg[11] = 2;  // JFIF major revision 2
  TRaster r;
  TIOParams p;
  ASSERT_FALSE(LoadMemory(jpeg, r, ioUnknown, &p));
  EXPECT_EQ(p.JPEG_WarningTot, 1);
  EXPECT_EQ(p.ReadWarning, "");
}

TEST(DamagedFiles, EveryReadStartsWithoutAWarning) {
  const std::vector<uint8_t> jpeg = Good(ioJPEG), png = Good(ioPNG);
  const std::vector<uint8_t> cut = qbtest::CutAt(jpeg, 0.5);
  TRaster r;
  TImageIO io(&r);
  io.LoadFromMemory(TBytes(cut.data(), cut.size()));
  ASSERT_FALSE(io.Params.ReadWarning.empty());
  io.LoadFromMemory(TBytes(png.data(), png.size()));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params.ReadWarning, "");
  // A failed read does not leave an old warning behind either.
  io.LoadFromMemory(TBytes(cut.data(), cut.size()));
  const std::vector<uint8_t> bad = qbtest::PngCutMidIdat(png);
  io.LoadFromMemory(TBytes(bad.data(), bad.size()));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params.ReadWarning, "");
}

}  // namespace
