// EXIF orientation of JPEG and PNG files: read into EXIF_Orientation, and
// with JPEG_EnableAdjustOrientation the picture turned upright on load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/testutil.h"
#include "io/exif.h"
#include "io/exif_fixture.h"
#include "io_testutil.h"

using namespace qbiotest;
using qbexif::ExifTiff;
using qbexif::Upright;

namespace {

// An asymmetric picture: no flip or turn of it equals another.
TRaster Asymmetric() {
  TRaster r;
  // The sides differ, 13 by 7, so a quarter turn also shows in the width and height.
  qbtest::RandomImage(r, 13, 7, 5);
  return r;
}

// Our JPEG of aImg at quality 100 and 4:4:4.
std::vector<uint8_t> PlainJpeg(const TRaster& aImg) {
  // TImageIO wants a raster it may change, and aImg is const.
  TRaster copy = aImg;
  TImageIO io(&copy);
  io.Params.JPEG_Quality = 100;
  io.Params.JPEG_ChromaSubsampling = ioJPEG_NONE;
  return io.SaveToMemory(ioJPEG);
}

// PNG is lossless, so tests can compare a loaded file with the picture itself. With PlainJpeg they
// need a decoded file as the reference.
std::vector<uint8_t> PlainPng(const TRaster& aImg) {
  TRaster copy = aImg;
  TImageIO io(&copy);
  return io.SaveToMemory(ioPNG);
}

// Failed starts as true, so a result counts as good only after Load has set it.
struct TLoaded {
  TRaster Image;
  TIOParams Params{nullptr};
  bool Failed = true;
};

// Decodes straight into l.Image and copies the parameters out, because io ends with this function.
// No file type is passed, so the loader has to tell JPEG from PNG by the bytes.
TLoaded Load(const std::vector<uint8_t>& aData, bool aAdjust) {
  TLoaded l;
  TImageIO io(&l.Image);
  io.Params.JPEG_EnableAdjustOrientation = aAdjust;
  io.LoadFromMemory(TBytes(aData.data(), aData.size()));
  l.Failed = io.Aborting();
  l.Params.Assign(io.Params);
  return l;
}

// The block after "Exif\0\0" with a few bytes changed.
std::vector<uint8_t> Patched(std::vector<uint8_t> aTiff, size_t aAt,
                             std::initializer_list<uint8_t> aBytes) {
  // at() throws on an offset outside the block, so a wrong offset in a test case cannot write past
  // the vector. The block comes in by value and the caller's stays intact.
  for (uint8_t v : aBytes) aTiff.at(aAt++) = v;
  return aTiff;
}

std::vector<uint8_t> Cut(const std::vector<uint8_t>& aTiff, size_t aSize) {
  std::vector<uint8_t> out;
  qbexif::Append(out, aTiff, 0, aSize);
  return out;
}

}  // namespace

TEST(ExifOrientation, JpegIsTurnedUprightOnlyWhenAsked) {
  const TRaster picture = Asymmetric();
  const std::vector<uint8_t> plain = PlainJpeg(picture);
  // JPEG is lossy, so the reference is this decoded file and not the picture. Adjusting is on
  // here, which also shows that a file without EXIF is left alone.
  const TLoaded stored = Load(plain, true);
  ASSERT_FALSE(stored.Failed);
  EXPECT_EQ(stored.Params.EXIF_Orientation, 0) << "no EXIF block";
  for (bool little : {true, false})
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(testing::Message() << "orientation " << o << (little ? " II" : " MM"));
      const std::vector<uint8_t> file = qbexif::WithApp1(plain, ExifTiff(o, little));

      // Without the switch the orientation is only reported; the pixels stay as stored.
      const TLoaded asStored = Load(file, false);
      ASSERT_FALSE(asStored.Failed);
      EXPECT_EQ(asStored.Params.EXIF_Orientation, o);
      EXPECT_TRUE(qbtest::SamePixels(asStored.Image, stored.Image));

      const TLoaded turned = Load(file, true);
      ASSERT_FALSE(turned.Failed);
      std::string why;
      EXPECT_TRUE(qbtest::SamePixels(turned.Image, Upright(stored.Image, o), &why)) << why;
      // Orientations 5 to 8 swap the sides, 13 by 7 becoming 7 by 13, and the parameters have to
      // follow the turned raster.
      EXPECT_EQ(turned.Params.Width, turned.Image.Width());
      EXPECT_EQ(turned.Params.Height, turned.Image.Height());
      EXPECT_EQ(turned.Params.EXIF_Orientation, 1);
      // The kept block says upright too, so a save does not turn it again.
      EXPECT_EQ(ReadJpegExifOrientation(turned.Params.EXIF_Data), 1);
    }
}

TEST(ExifOrientation, ASavedUprightPhotoIsNotTurnedAgain) {
  const TRaster picture = Asymmetric();
  const std::vector<uint8_t> file = qbexif::WithApp1(PlainJpeg(picture), ExifTiff(6));
  TRaster img;
  TImageIO io(&img);
  io.Params.JPEG_EnableAdjustOrientation = true;
  io.LoadFromMemory(TBytes(file.data(), file.size()));
  ASSERT_FALSE(io.Aborting());
  // Orientation 6 is a quarter turn, so the width must now be the old height. Without this check
  // the test would pass even if nothing had been turned at all.
  ASSERT_EQ(img.Width(), picture.Height());
  // Saved through the same io, so the EXIF block it kept from the load goes into the new file.
  const std::vector<uint8_t> again = io.SaveToMemory(ioJPEG);
  const TLoaded back = Load(again, true);
  ASSERT_FALSE(back.Failed);
  EXPECT_EQ(back.Params.EXIF_Orientation, 1);
  // A second quarter turn would swap the sides again, so comparing sizes is enough and JPEG loss
  // does not matter.
  EXPECT_EQ(back.Image.Width(), img.Width());
  EXPECT_EQ(back.Image.Height(), img.Height());
}

TEST(ExifOrientation, AgreesWithPillowsTranspose) {
  if (!PillowAvailable()) GTEST_SKIP() << "no Pillow";
  qbtest::TTempDir tmp;
  TRaster picture;
  qbtest::RandomImage(picture, 24, 10, 9);
  const std::vector<uint8_t> plain = PlainJpeg(picture);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    std::string name = std::to_string(o);
    name.append(".jpg");
    const std::string path = tmp.File(name);
    const std::string raw = path + ".rgb";
    // Even orientations are written as II and odd ones as MM, so both byte orders meet the other
    // reader in one pass.
    WriteFile(path, qbexif::WithApp1(plain, ExifTiff(o, o % 2 == 0)));
    // The script writes the width and height as text, then the pixels as three bytes each, row by
    // row.
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys; from PIL import Image, ImageOps; "
        "im = ImageOps.exif_transpose(Image.open(sys.argv[1])).convert(\"RGB\"); "
        "open(sys.argv[2], \"wb\").write(b\"%d %d \" % im.size + im.tobytes())' " +
        path + " " + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<uint8_t> out = ReadFile(raw);
    int w = 0, h = 0, used = 0;
    ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(out.data()), "%d %d %n", &w, &h, &used), 2);
    const TLoaded ours = Load(ReadFile(path), true);
    ASSERT_FALSE(ours.Failed);
    // The sizes have to agree before the loop, which uses w and h to index both pictures.
    ASSERT_EQ(ours.Image.Width(), w);
    ASSERT_EQ(ours.Image.Height(), h);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t c = ours.Image.GetPixelRGB(x, y);  // 0x00RRGGBB
        const uint8_t* p = out.data() + used + (size_t(y) * w + x) * 3;
        // Keeps the largest difference of any channel, so one misplaced pixel is not averaged
        // away.
        worst = std::max({worst, std::abs(int(c >> 16 & 255) - p[0]),
                          std::abs(int(c >> 8 & 255) - p[1]), std::abs(int(c & 255) - p[2])});
      }
    EXPECT_LE(worst, 2) << "the decoders may round differently, a turn moves whole pixels";
  }
}

TEST(ExifOrientation, MalformedBlocksAreIgnored) {
  const TRaster picture = Asymmetric();
  const std::vector<uint8_t> plain = PlainJpeg(picture);
  const TLoaded stored = Load(plain, false);
  // The offsets patched below follow from this layout: tag at 22, type at 24, count at 26, value
  // at 30, and the link to the next IFD at 34. The block is little-endian.
  const std::vector<uint8_t> good = ExifTiff(6);  // IFD0 at 8, orientation entry at 22
  // Each case spoils one thing. The offset 0xFFFFFFF0 would wrap to a small number if 16 or more
  // were added in 32 bits. The value 0x0106 has a valid 6 in its low byte, so reading only that
  // byte would turn the picture.
  const struct {
    const char* What;
    std::vector<uint8_t> Tiff;
  } cases[] = {
      {"empty", {}},
      {"cut in the header", {'I', 'I', 42}},
      {"cut inside the entry", Cut(good, 30)},
      {"byte order mark", Patched(good, 0, {'I', 'M'})},
      {"not 42", Patched(good, 2, {43, 0})},
      {"IFD inside the header", Patched(good, 4, {4, 0, 0, 0})},
      {"IFD past the end", Patched(good, 4, {0xF0, 0xFF, 0xFF, 0xFF})},
      {"entry count past the end", Patched(good, 8, {0xFF, 0xFF})},
      {"type LONG", Patched(good, 24, {4, 0})},
      {"two values", Patched(good, 26, {2, 0})},
      {"value 0", Patched(good, 30, {0, 0})},
      {"value 9", Patched(good, 30, {9, 0})},
      {"value 0x0106", Patched(good, 30, {6, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const TLoaded l = Load(qbexif::WithApp1(plain, c.Tiff), true);
    ASSERT_FALSE(l.Failed);
    // 0 stands for no usable orientation, and the picture stays as stored even though adjusting is
    // on.
    EXPECT_EQ(l.Params.EXIF_Orientation, 0);
    EXPECT_TRUE(qbtest::SamePixels(l.Image, stored.Image));
  }
  // A next-IFD link back to IFD0 is never followed; the orientation before
  // it still counts.
  const TLoaded loop = Load(qbexif::WithApp1(plain, Patched(good, 34, {8, 0, 0, 0})), true);
  // A width equal to the old height shows that orientation 6 was applied despite the loop.
  EXPECT_EQ(loop.Image.Width(), picture.Height());

  // Any bytes at all: never out of the block, never a value outside 0..8.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> t = good;
    // The new length lies between 0 and seven bytes more than the good block; added bytes are
    // zero.
    t.resize(rng() % (t.size() + 8));
    // Changes one to four bytes. The empty test also keeps the modulo from dividing by zero.
    for (int k = int(rng() % 4); k >= 0 && !t.empty(); --k) t[rng() % t.size()] = uint8_t(rng());
    const int o = ReadExifOrientation(t.data(), t.size());
    EXPECT_TRUE(o >= 0 && o <= 8) << o;
  }
}

TEST(ExifOrientation, PngExifChunkTurnsPictureAndAlpha) {
  TRaster picture = Asymmetric();
  TRaster alpha;
  alpha.Allocate(picture.Width(), picture.Height(), pf8g);
  // The largest value is 12 * 19 + 6 * 3 = 246, so the ramp does not wrap and grows along both
  // axes.
  for (int y = 0; y < alpha.Height(); ++y)
    for (int x = 0; x < alpha.Width(); ++x) alpha.ScanLine(y)[x] = uint8_t(x * 19 + y * 3);
  picture.SetAlphaChannel(alpha);
  const std::vector<uint8_t> plain = PlainPng(picture);
  // Unturned, a half turn, a quarter turn and a mirrored quarter turn; only 6 is written as MM.
  for (int o : {1, 3, 6, 7}) {
    SCOPED_TRACE(o);
    const std::vector<uint8_t> file = qbexif::WithExifChunk(plain, ExifTiff(o, o != 6));
    const TLoaded asStored = Load(file, false);
    ASSERT_FALSE(asStored.Failed);
    EXPECT_EQ(asStored.Params.EXIF_Orientation, o);
    EXPECT_TRUE(qbtest::SamePixels(asStored.Image, picture));

    const TLoaded turned = Load(file, true);
    ASSERT_FALSE(turned.Failed);
    EXPECT_EQ(turned.Params.EXIF_Orientation, 1);
    std::string why;
    EXPECT_TRUE(qbtest::SamePixels(turned.Image, Upright(picture, o), &why)) << why;
    // The alpha follows the colours: compare it as a grey picture.
    ASSERT_TRUE(turned.Image.HasAlphaChannel());
    // Upright and SamePixels work on whole pictures, so both alpha planes are copied into RGB
    // rasters. Multiplying by 0x010101 repeats the byte in each channel: 0x13 becomes 0x131313.
    TRaster grey, greyTurned;
    grey.Allocate(alpha.Width(), alpha.Height(), pf24RGB);
    greyTurned.Allocate(turned.Image.Width(), turned.Image.Height(), pf24RGB);
    for (int y = 0; y < grey.Height(); ++y)
      for (int x = 0; x < grey.Width(); ++x)
        grey.SetPixelRGB(x, y, alpha.ScanLine(y)[x] * 0x010101u);
    // The pointer belongs to turned.Image; the check for an alpha channel above must come before
    // it is used.
    const TRaster* a = turned.Image.AlphaChannelOrNull();
    for (int y = 0; y < greyTurned.Height(); ++y)
      for (int x = 0; x < greyTurned.Width(); ++x)
        greyTurned.SetPixelRGB(x, y, a->ScanLine(y)[x] * 0x010101u);
    EXPECT_TRUE(qbtest::SamePixels(greyTurned, Upright(grey, o), &why)) << why;
  }
  // A broken eXIf chunk is ignored.
  const TLoaded bad =
      Load(qbexif::WithExifChunk(plain, Patched(ExifTiff(6), 8, {0xFF, 0xFF})), true);
  ASSERT_FALSE(bad.Failed);
  // The patch raises the entry count to 65535, far more than the chunk holds, so the valid 6
  // further on does not count.
  EXPECT_EQ(bad.Params.EXIF_Orientation, 0);
  EXPECT_TRUE(qbtest::SamePixels(bad.Image, picture));
}
