// Open on damaged files and on files whose name lies about their format:
// the picture opens as far as it reads, the warning box says what the read
// got past; the file's signature, not its name, chooses the reader.
#include <fstream>

#include "app_fixture.h"
#include "common/damaged.h"

namespace {

std::vector<uint8_t> Encoded(const TRaster& aPicture, int aFileType) {
  TRaster copy(aPicture);
  TImageIO io(&copy);
  return io.SaveToMemory(aFileType);
}

void Put(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  std::ofstream(aPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
}

TEST_F(AppTest, OpenOfADamagedPhotoCompletesAndWarns) {
  TRaster photo;
  MakeTestPhoto(photo, 64, 160);
  const std::string cut = fDir.File("cut.jpg");
  Put(cut, qbtest::CutAt(Encoded(photo, ioJPEG), 0.6));
  TForm1& f = Form();
  OpenPhoto(cut);
  EXPECT_TRUE(fWin.Errors.empty());
  ASSERT_EQ(fWin.Warnings.size(), 1u);
  EXPECT_EQ(fWin.Warnings[0].rfind("cut.jpg: truncated: ", 0), 0u) << fWin.Warnings[0];
  EXPECT_EQ(fWin.Warnings[0], "cut.jpg: " + f.ReadWarning());
  // Everything else as after any Open.
  EXPECT_EQ(f.State(), fsImageLoaded);
  EXPECT_TRUE(f.StartButton.Enabled);
  EXPECT_EQ(f.View().Bitmap()->Height(), 160);
  EXPECT_EQ(f.StatusText.rfind("cut.jpg : 64 x 160 pixels", 0), 0u) << f.StatusText;
  EXPECT_EQ(f.FileName(), cut);

  // Revert reads the same file again without a second box.
  f.StartConversion();
  f.Revert();
  EXPECT_EQ(fWin.Warnings.size(), 1u);
  EXPECT_FALSE(f.ReadWarning().empty());

  // A clean photo, a PNG named .jpg: read by its content, no box, no warning.
  const std::string named = fDir.File("really-a-png.jpg");
  Put(named, Encoded(photo, ioPNG));
  OpenPhoto(named);
  EXPECT_TRUE(fWin.Errors.empty()) << fWin.Errors[0];
  EXPECT_EQ(fWin.Warnings.size(), 1u);
  EXPECT_EQ(f.ReadWarning(), "");
  EXPECT_EQ(f.IO().Params.FileType, ioPNG);
  EXPECT_SAME_PIXELS(*f.View().Bitmap(), photo);
  f.StartConversion();
  f.Revert();  // through the same content-first read
  EXPECT_TRUE(fWin.Errors.empty());
  EXPECT_SAME_PIXELS(*f.View().Bitmap(), photo);

  // A file that cannot be read at all is an error box, as before.
  const std::string broken = fDir.File("broken.png");
  Put(broken, qbtest::PngCutMidIdat(Encoded(photo, ioPNG)));
  OpenPhoto(broken);
  EXPECT_EQ(fWin.Errors.size(), 1u);
  EXPECT_EQ(fWin.Warnings.size(), 1u);
  EXPECT_EQ(f.FileName(), named);
}

}  // namespace
