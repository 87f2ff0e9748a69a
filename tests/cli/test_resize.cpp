// --resize and --filter on convert and apply: the picture resampled right
// after reading, as the library resamples it, before the conversion or the
// operations.
#include "cli_fixture.h"
#include "proc/resample.h"

using namespace clitest;

namespace {

class ResizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 660 x 400: the outline window Open sets is 12, at half size 6.
    fPhoto = fTmp.File("photo.png");
    TRaster r;
    MakePhoto(r, 660, 400, 3);
    ASSERT_TRUE(Save(r, fPhoto));
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  // The photo resampled by the library to aWidth x aHeight, written as aName.
  std::string Resized(int aWidth, int aHeight, TResampleFilter aFilter, const std::string& aName) {
    TRaster out;
    std::string error;
    EXPECT_TRUE(ResampleRaster(Load(fPhoto), out, aWidth, aHeight, aFilter, error)) << error;
    const std::string path = fTmp.File(aName);
    EXPECT_TRUE(Save(out, path));
    return path;
  }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

TEST_F(ResizeTest, ApplyResizesBeforeTheOperationsAsTheLibraryAndTheOperationDo) {
  struct TCase {
    std::vector<std::string> Options;
    const char* Op;  // the same as an operation
    int W, H;
    TResampleFilter Filter;
  };
  const TCase cases[] = {
      {{"--resize", "50%"}, "resize=50%", 330, 200, rfBox},
      {{"--resize", "100x100", "--filter", "bicubic"},
       "resize=100x100,bicubic",
       100,
       61,
       rfBicubic},
      {{"--resize", "x500!"}, "resize=x500", 825, 500, rfLanczos3},
      {{"--resize", "700x50!", "--filter", "triangle"},
       "resize=700x50!,triangle",
       700,
       50,
       rfTriangle},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Op);
    std::vector<std::string> args{"apply", fPhoto, fTmp.File("opt.png")};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    TRun r = Run(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    r = Run({"apply", fPhoto, fTmp.File("op.png"), c.Op});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const TRaster want = Load(Resized(c.W, c.H, c.Filter, "want.png"));
    EXPECT_TRUE(SamePicture(Load(fTmp.File("opt.png")), want));
    EXPECT_TRUE(SamePicture(Load(fTmp.File("op.png")), want));
  }
  // Resized first, then the operations.
  TRun r = Run({"apply", fPhoto, fTmp.File("flip.png"), "--resize", "25%", "flip=h"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  TRaster want = Load(Resized(165, 100, rfBox, "quarter.png"));
  TImageProc proc;
  proc.AttachRaster(&want);
  proc.Flip(fdHorizontal);
  EXPECT_TRUE(SamePicture(Load(fTmp.File("flip.png")), want));
}

TEST_F(ResizeTest, ConvertEqualsConvertingThePhotoResizedBeforehand) {
  struct TCase {
    std::vector<std::string> Options;
    int W, H;
    TResampleFilter Filter;
  };
  // The outline window follows the new size (12 -> 6, 12 -> 3), as Open
  // would set it for the smaller photo.
  const TCase cases[] = {
      {{"--resize", "50%"}, 330, 200, rfBox},
      {{"--resize", "x100", "--filter", "lanczos3"}, 165, 100, rfLanczos3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.W);
    std::vector<std::string> args{"convert", fPhoto, "-o", fTmp.File("got.png"), "--style", "3"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    TRun r = Run(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    const std::string small = Resized(c.W, c.H, c.Filter, "small.png");
    r = Run({"convert", small, "-o", fTmp.File("want.png"), "--style", "3"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(SamePicture(Load(fTmp.File("got.png")), Load(fTmp.File("want.png"))));
  }
}

TEST_F(ResizeTest, ASizeOverTheLimitFailsAndWritesNothing) {
  const std::string out = fTmp.File("big.png");
  struct TCase {
    std::vector<std::string> Args;
    const char* Message;
  };
  const TCase cases[] = {
      {{"apply", fPhoto, out, "--resize", "1000x1000!", "--max-pixels", "999999"},
       "photo.png: --resize 1000x1000!: the size 1000 x 1000 = 1000000 pixels is more than the "
       "picture-size limit of 999999"},
      {{"apply", fPhoto, out, "scale=1000", "--max-pixels", "999999"},
       "scale=1000: the size 6600 x 4000 = 26400000 pixels is more than the picture-size limit of "
       "999999"},
      {{"convert", fPhoto, "-o", out, "--resize", "20000x20000!"},
       "more than the picture-size limit of 268435456"},
      {{"convert", fPhoto, "-o", out, "--resize", "1000x1000!", "--max-pixels", "999999"},
       "more than the picture-size limit of 999999"},
      // The photo itself over the limit is refused at its header.
      {{"convert", fPhoto, "-o", out, "--max-pixels", "1000"}, "more than the limit of"},
      {{"apply", fPhoto, out, "--resize", "65535x65535!", "--max-pixels", "0"},
       "not enough memory to resize to 65535 x 65535"},
  };
  for (const TCase& c : cases) {
    TRun r = Run(c.Args);
    EXPECT_EQ(r.Status, 1) << c.Args[4];
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(out));
  }
  // Only shrink on a photo already small enough: the photo as it is.
  TRun r = Run({"apply", fPhoto, fTmp.File("same.png"), "--resize", "2000x2000>"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(SamePicture(Load(fTmp.File("same.png")), Load(fPhoto)));
}

}  // namespace
