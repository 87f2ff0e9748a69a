// info on a GIF: the frames the reader composes and, beside them, the
// images the file holds.
#include "cli_fixture.h"

using namespace clitest;

namespace {

// A 2 x 1 screen with two 1 x 1 images side by side and no delay between
// them: one frame of two images. Each image's LZW data (minimum code size
// 2) is clear, one pixel, end: the 3-bit codes 4, pixel, 5.
std::vector<uint8_t> TwoTileGif() {
  static const uint8_t kGif[] = {
      'G',  'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,    0,    0,
      0,    255, 255, 255,                                                // screen
      0x2C, 0,   0,   0,   0,   1,   0, 1, 0, 0, 2,    2, 0x44, 0x01, 0,  // pixel 0 at x 0
      0x2C, 1,   0,   0,   0,   1,   0, 1, 0, 0, 2,    2, 0x4C, 0x01, 0,  // pixel 1 at x 1
      0x3B};
  return std::vector<uint8_t>(std::begin(kGif), std::end(kGif));
}

TEST(InfoImages, AGifShowsItsFramesAndItsImages) {
  qbtest::TTempDir dir;
  const std::string path = dir.File("tiles.gif");
  const std::vector<uint8_t> gif = TwoTileGif();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
  TRun r = RunCli({"info", path}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_NE(r.Out.find("  frames:            1\n  images:            2\n"), std::string::npos)
      << r.Out;
  // Other formats have no images line.
  TRaster pic;
  MakePhoto(pic, 4, 3);
  ASSERT_TRUE(Save(pic, dir.File("p.png")));
  TRun png = RunCli({"info", dir.File("p.png")}, dir.Path());
  EXPECT_EQ(png.Out.find("images:"), std::string::npos) << png.Out;
}

}  // namespace
