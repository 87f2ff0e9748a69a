// Photos with an EXIF orientation through the command line: turned upright
// by default, kept as stored with --no-auto-orient.
#include "cli_fixture.h"
#include "io/exif_fixture.h"

using namespace clitest;
using qbexif::ExifTiff;
using qbexif::Upright;

namespace {

// An existing file is replaced, so Photo may be called again for the same orientation.
void WriteBytes(const std::string& aPath, const std::vector<uint8_t>& aData) {
  std::ofstream(aPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(aData.data()), std::streamsize(aData.size()));
}

// fPicture holds the original pixels, fPlain their JPEG bytes and fStored those bytes decoded.
// JPEG changes pixels, so tests that start from the JPEG compare with fStored, and only the PNG
// test compares with fPicture.
class OrientationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sides differ, so a quarter turn shows in the size alone: 41 x 23 becomes 23 x 41.
    MakePhoto(fPicture, 41, 23);
    TImageIO io(&fPicture);
    io.Params.JPEG_Quality = 100;
    io.Params.JPEG_ChromaSubsampling = ioJPEG_NONE;
    fPlain = io.SaveToMemory(ioJPEG);
    WriteBytes(fTmp.File("plain.jpg"), fPlain);
    fStored = Load(fTmp.File("plain.jpg"));
    ASSERT_FALSE(fStored.IsEmpty());
  }
  // The photo with orientation aOrientation, as fTmp's "o<N>.jpg".
  std::string Photo(int aOrientation) {
    std::string name = std::to_string(aOrientation);
    name.append(".jpg");
    std::string path = fTmp.File(name);
    // The flag is true for orientations 1 to 4 and false for 5 to 8, so a loop over all eight
    // exercises both of its values.
    WriteBytes(path, qbexif::WithApp1(fPlain, ExifTiff(aOrientation, aOrientation < 5)));
    return path;
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  qbtest::TTempDir fTmp;
  TRaster fPicture, fStored;
  std::vector<uint8_t> fPlain;
};

}  // namespace

TEST_F(OrientationTest, ApplyTurnsEveryOrientationUprightUnlessTold) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string in = Photo(o);
    // PNG output loses nothing, so the pixels can be compared exactly.
    const std::string out = fTmp.File("up.png"), kept = fTmp.File("kept.png");
    TRun r = Run({"apply", in, out, "-q"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(SamePicture(Load(out), Upright(fStored, o)));
    r = Run({"apply", "--no-auto-orient", in, kept, "-q"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(SamePicture(Load(kept), fStored));
  }
}

// Kept as stored, each output still tells viewers how to show the photo:
// read with orientation applied, every format gives the upright picture.
TEST_F(OrientationTest, AStoredPhotoKeepsItsOrientationInEveryFormatThatHasOne) {
  // 3 keeps width and height, while 6 and 7 exchange them; the size check below relies on that.
  for (int o : {3, 6, 7}) {
    SCOPED_TRACE(o);
    const std::string in = Photo(o);
    for (const char* ext : {".jpg", ".png", ".tif"}) {
      SCOPED_TRACE(ext);
      const std::string kept = fTmp.File(std::string("kept") + ext);
      TRun r = Run({"apply", "--no-auto-orient", in, kept, "--quality", "100", "--subsampling",
                    "444", "-q"});
      ASSERT_EQ(r.Status, 0) << r.Err;
      TRaster shown;
      // The same file is read twice, here with the orientation applied and below with the reader's
      // defaults, which leave the pixels as stored.
      TImageIO io(&shown);
      io.Params.JPEG_EnableAdjustOrientation = true;
      io.Params.TIFF_EnableAdjustOrientation = true;
      io.LoadFromFile(kept);
      ASSERT_FALSE(io.Aborting()) << io.LastError();
      // Orientations 5 to 8 exchange the sides: for 6 the 41 x 23 photo must be shown 23 wide.
      ASSERT_EQ(shown.Width(), o >= 5 ? fStored.Height() : fStored.Width());
      TRaster stored;
      TImageIO plain(&stored);
      plain.LoadFromFile(kept);
      // The expected picture is made from this file's own pixels, not from fStored, because the
      // JPEG output has been encoded a second time and may differ slightly from it.
      EXPECT_TRUE(SamePicture(shown, Upright(stored, o)));
    }
  }
}

TEST_F(OrientationTest, PngExifChunkIsHonouredToo) {
  TRaster png = fPicture;
  TImageIO io(&png);
  const std::string in = fTmp.File("o8.png"), out = fTmp.File("up.png");
  // Orientation 8 sits in the PNG's EXIF chunk. The pixels were stored without loss, so fPicture
  // itself, turned, is the expected result.
  WriteBytes(in, qbexif::WithExifChunk(io.SaveToMemory(ioPNG), ExifTiff(8, false)));
  TRun r = Run({"apply", in, out, "-q"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(SamePicture(Load(out), Upright(fPicture, 8)));
}

TEST_F(OrientationTest, InfoShowsTheOrientationAndTheShownSize) {
  const std::string in = Photo(6);
  TRun r = Run({"info", in});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The size given is the one shown: orientation 6 is a quarter turn, so the stored 41 x 23 reads
  // as 23 x 41.
  for (const char* key : {"width:             23\n", "height:            41\n",
                          "orientation:       6 (shown turned upright)\n"})
    EXPECT_NE(r.Out.find(key), std::string::npos) << key << r.Out;
  r = Run({"info", "--no-auto-orient", in});
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const char* key : {"width:             41\n", "height:            23\n",
                          "orientation:       6 (shown as stored)\n"})
    EXPECT_NE(r.Out.find(key), std::string::npos) << key << r.Out;
  // Orientation is the last column, after alpha. The file without EXIF must show 0 there, not 1,
  // and the other its stored 3.
  r = Run({"info", "--tsv", fTmp.File("plain.jpg"), Photo(3)});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("\talpha\torientation\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("plain.jpg\tJPEG Bitmap\t41\t23\t"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\tno\t0\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\tno\t3\n"), std::string::npos) << r.Out;
}

TEST_F(OrientationTest, ConvertWorksOnTheUprightPhoto) {
  // The turned photo converts exactly as the same pixels stored upright.
  TRaster upright = Upright(fStored, 7);
  // The reference is a PNG, so both conversions start from identical pixels and their looks can be
  // compared exactly.
  const std::string reference = fTmp.File("upright.png");
  ASSERT_TRUE(Save(upright, reference));
  const std::string in = Photo(7);
  TRun r = Run({"convert", in, "-o", fTmp.File("look.png"), "-q"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = Run({"convert", reference, "-o", fTmp.File("ref.png"), "-q"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(SamePicture(Load(fTmp.File("look.png")), Load(fTmp.File("ref.png"))));

  r = Run({"convert", "--no-auto-orient", in, "-o", fTmp.File("kept.png"), "-q"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Without turning, the look keeps the stored sides; a turned one would be 23 x 41.
  const TRaster kept = Load(fTmp.File("kept.png"));
  EXPECT_EQ(kept.Width(), 41);
  EXPECT_EQ(kept.Height(), 23);
}
