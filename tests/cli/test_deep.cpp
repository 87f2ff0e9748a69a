// 16-bit photos through the command line: every look of a 16-bit PNG or
// TIFF is the look of the 8-bit picture the conversion makes of it; info
// tells the depth; apply keeps the samples.
#include <random>
#include <sstream>

#include "cli_fixture.h"

using namespace clitest;

namespace {

// Makes photos with 16-bit samples, saves them as PNG or TIFF and sends them through the command
// line. DeepPhoto builds the picture a case describes and SaveDeep writes it with its depth kept.
// One test converts each photo beside its 8-bit version and wants identical files for every look;
// the other reads the depth from info and passes the photo through both formats with apply to see
// that no sample changes.
struct TDeepCase {
  const char* Name;
  TPixelFormat Format;  // pf48RGB or pf16g
  bool Alpha;
  const char* Ext;
};

// A photo with 16-bit samples: the 8-bit photo's values with random low
// bytes, so that rounding to 8 bits goes both ways.
TRaster DeepPhoto(const TDeepCase& aCase) {
  TRaster photo, deep;
  MakePhoto(photo, 150, 90, 5);
  // EXPECT and not ASSERT, because googletest's fatal checks return without a value and cannot be
  // used in a function that returns a picture.
  EXPECT_TRUE(ConvertRaster(photo, deep, aCase.Format));
  // The fixed seed gives the same low bytes on each call, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int y = 0; y < deep.Height(); ++y) {
    uint8_t* p = deep.ScanLine(y);
    // A sample takes two bytes, and the step of 2 touches the first of each pair, which is the low
    // one on a little-endian machine. The high bytes keep the photo's own values.
    for (size_t i = 0; i < deep.RowBytes(); i += 2) p[i] = uint8_t(rng());  // the low bytes
  }
  // The alpha rises from 0 in steps of 8 to 29 * 8 = 232 over the first 30 columns and is 255
  // beyond them, so transparent, partly covered and opaque pixels all occur.
  if (aCase.Alpha)
    for (int y = 0; y < deep.Height(); ++y)
      for (int x = 0; x < deep.Width(); ++x)
        deep.AlphaChannel()->ScanLine(y)[x] = uint8_t(x < 30 ? x * 8 : 255);
  return deep;
}

// Saved with 16-bit samples (a grey TIFF as grey).
bool SaveDeep(TRaster& aImage, const std::string& aPath) {
  TImageIO io(&aImage);
  if (aImage.PixelFormat() == pf16g) io.Params.TIFF_Photometric = ioTIFF_BLACKISZERO;
  io.SaveToFile(aPath);
  // SaveToFile's result is not looked at here; a failed save is recognised by the Aborting flag.
  return !io.Aborting();
}

const TDeepCase kCases[] = {
    {"rgb png", pf48RGB, false, "png"}, {"grey png", pf16g, false, "png"},
    {"rgba png", pf48RGB, true, "png"}, {"rgb tiff", pf48RGB, false, "tif"},
    {"grey tiff", pf16g, false, "tif"}, {"grey+alpha tiff", pf16g, true, "tif"},
};

class DeepCli : public ::testing::Test {
 protected:
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  qbtest::TTempDir fTmp;
};

TEST_F(DeepCli, EveryLookOfASixteenBitPhotoIsTheLookOfItsEightBits) {
  for (const TDeepCase& c : kCases)
    for (const bool enhance : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (enhance ? " enhanced" : ""));
      const std::string name = std::string("photo.") + c.Ext;
      fs::create_directories(fTmp.File("in16"));
      fs::create_directories(fTmp.File("in8"));
      TRaster deep = DeepPhoto(c), eight;
      // Grey stays grey and colour stays colour, so that the two inputs differ in depth and not in
      // kind.
      ASSERT_TRUE(ConvertRaster(deep, eight, c.Format == pf16g ? pf8g : pf24RGB));
      ASSERT_TRUE(SaveDeep(deep, fTmp.File("in16/" + name)));
      ASSERT_TRUE(Save(eight, fTmp.File("in8/" + name)));
      // The cases share one folder and the same look names, so results left from the case before
      // could stand in for a look this run failed to write.
      fs::remove_all(fTmp.File("out16"));
      fs::remove_all(fTmp.File("out8"));
      for (const char* depth : {"16", "8"}) {
        std::vector<std::string> args = {
            "convert",      fTmp.File(std::string("in") + depth + "/" + name),
            "-o",           fTmp.File(std::string("out") + depth),
            "--all-styles", "--format",
            "png"};
        if (enhance) args.push_back("--auto-enhance");
        const TRun r = Run(args);
        ASSERT_EQ(r.Status, 0) << r.Err;
      }
      int looks = 0;
      for (const auto& e : fs::directory_iterator(fTmp.File("out16"))) {
        // Both inputs are called photo, in different folders, so a look has the same file name in
        // both output folders.
        const std::string other = fTmp.File("out8/" + e.path().filename().string());
        EXPECT_TRUE(qbtest::ReadFile(e.path().string()) == qbtest::ReadFile(other))
            << e.path().filename() << " differs from the 8-bit photo's";
        ++looks;
      }
      // Without this count an empty output folder would pass, as the loop would compare nothing.
      EXPECT_EQ(looks, 13);
    }
}

TEST_F(DeepCli, InfoTellsSixteenBitsAndApplyKeepsTheSamples) {
  for (const TDeepCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRaster deep = DeepPhoto(c);
    const std::string in = fTmp.File(std::string("in.") + c.Ext);
    ASSERT_TRUE(SaveDeep(deep, in));
    const TRun info = Run({"info", in});
    ASSERT_EQ(info.Status, 0) << info.Err;
    const size_t at = info.Out.find("bits per sample:");
    ASSERT_NE(at, std::string::npos) << info.Out;
    int bits = 0;
    // 16 is the length of the label searched for above. The stream skips the blanks after it, and
    // bits is 0 if no number follows.
    std::istringstream(info.Out.substr(at + 16)) >> bits;
    EXPECT_EQ(bits, 16) << info.Out;
    // Across the two formats and back: the samples as they were.
    const std::string across =
        fTmp.File(std::string("across.") + (c.Ext[0] == 'p' ? "tif" : "png"));
    const std::string back = fTmp.File(std::string("back.") + c.Ext);
    TRun r = Run({"apply", in, across});
    ASSERT_EQ(r.Status, 0) << r.Err;
    r = Run({"apply", across, back});
    ASSERT_EQ(r.Status, 0) << r.Err;
    TRaster got = Load(back), want;
    // The picture is expected back as 48-bit colour even in the grey cases, so the original is
    // brought to that format before comparing.
    ASSERT_TRUE(ConvertRaster(deep, want, pf48RGB));
    ASSERT_EQ(got.PixelFormat(), pf48RGB);
    std::string why;
    EXPECT_TRUE(qbtest::SamePixels(got, want, &why)) << why;
    EXPECT_EQ(got.HasAlphaChannel(), c.Alpha);
    // The check above does not stop the test, so this condition keeps a missing alpha channel from
    // being dereferenced as a null pointer.
    if (c.Alpha && got.HasAlphaChannel()) {
      EXPECT_TRUE(qbtest::SamePixels(*got.AlphaChannelOrNull(), *deep.AlphaChannelOrNull(), &why))
          << why;
    }
  }
}

}  // namespace
