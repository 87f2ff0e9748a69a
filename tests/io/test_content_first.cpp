// LoadFromFileByContent, the front ends' load: a strong signature decides
// the format whatever the name; else the extension does, as LoadFromFile.
#include <gtest/gtest.h>

#include "common/testutil.h"
#include "io_testutil.h"

using namespace qbiotest;

namespace {

TEST(ContentFirst, TheSignatureDecidesElseTheExtension) {
  qbtest::TTempDir dir;
  TRaster src;
  qbtest::RandomImage(src, 9, 7, 3);
  auto bytesOf = [&](int aType) {
    TImageIO io(&src);
    return io.SaveToMemory(aType);
  };
  struct TCase {
    const char* Name;
    int Written;  // the format of the bytes
    int Read;     // the format that reads them; ioUnknown: refused
    std::string Error;
  } cases[] = {
      {"png-inside.jpg", ioPNG, ioPNG, ""},
      {"jpeg-inside.png", ioJPEG, ioJPEG, ""},
      {"bmp-inside.tga", ioBMP, ioBMP, ""},
      {"tiff-inside.gif", ioTIFF, ioTIFF, ""},
      {"gif-inside.bmp", ioGIF, ioGIF, ""},
      {"no-extension", ioPNG, ioPNG, ""},
      {"plain.tga", ioTGA, ioTGA, ""},  // no signature: the extension
      {"plain.pcx", ioPCX, ioPCX, ""},
      // A weak content test never overrides the name.
      {"pcx-inside.bmp", ioPCX, ioUnknown, "not a BMP file"},
      {"tga-inside.xyz", ioTGA, ioUnknown, "unknown file extension"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir.File(c.Name), bytesOf(c.Written));
    TRaster r;
    TImageIO io(&r);
    io.LoadFromFileByContent(dir.File(c.Name));
    if (c.Read == ioUnknown) {
      EXPECT_TRUE(io.Aborting());
      EXPECT_NE(io.LastError().find(c.Error), std::string::npos) << io.LastError();
      EXPECT_TRUE(r.IsEmpty());
      continue;
    }
    ASSERT_FALSE(io.Aborting()) << io.LastError();
    EXPECT_EQ(io.Params.FileType, c.Read);
    EXPECT_EQ(io.Params.FileName, dir.File(c.Name));
    EXPECT_EQ(r.Width(), 9);
    EXPECT_EQ(r.Height(), 7);
  }
  // A file that is not there raises as LoadFromFile does.
  TImageIO io;
  EXPECT_THROW(io.LoadFromFileByContent(dir.File("missing.png")), EFOpenError);
}

}  // namespace
