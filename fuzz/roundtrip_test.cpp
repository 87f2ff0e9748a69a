// The round-trip target's check: honest writers pass it in every pixel
// format, and a file that comes back different is reported for every writer
// that keeps what changed.
#include "roundtrip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// 23 x 11 pixels: fewer colours than a GIF palette holds, so every lossless
// writer keeps them all.
TRaster Picture(TPixelFormat aFormat, bool aAlpha) {
  TRaster out;
  qbtest::RandomImage(out, 23, 11, 7, aFormat);
  if (aAlpha) {
    TRaster* a = out.AlphaChannel();
    for (int y = 0; y < a->Height(); ++y)
      for (int x = 0; x < a->Width(); ++x) a->ScanLine(y)[x] = uint8_t((x * 37 + y * 11) % 256);
  }
  return out;
}

std::vector<std::string> WritableIds() {
  std::vector<std::string> out;
  for (const TFileFormatInfo& f : FileFormatRegistry())
    if (f.CanWrite && f.Codec && f.Codec->Write && f.Codec->Read) out.push_back(f.Id);
  return out;
}

// The formats named at the start of a line of aFaults.
std::vector<std::string> Named(const std::string& aFaults) {
  std::vector<std::string> out;
  for (const std::string& id : WritableIds())
    if (aFaults.rfind(id + " (", 0) == 0 || aFaults.find("\n" + id + " (") != std::string::npos)
      out.push_back(id);
  return out;
}

TEST(RoundTripCheck, EveryWriterPassesInEveryPixelFormat) {
  for (const TPixelFormat f :
       {pf1g, pf8p, pf8g, pf16g, pf24RGB, pf32f, pfCMYK, pf48RGB, pfCIELab, pf32RGB})
    for (const bool alpha : {false, true}) {
      const TRaster image = Picture(f, alpha);
      EXPECT_EQ(qbfuzz::RoundTripFaults(image), "") << PixelFormatName(f) << " alpha " << alpha;
    }
}

// Each file is swapped for that writer's file of a changed picture; the
// writers that keep what was changed must be named, the others not.
TEST(RoundTripCheck, FilesThatComeBackDifferentAreFaults) {
  struct TCase {
    const char* Change;
    bool Alpha;
    void (*Apply)(TRaster&);
    std::vector<std::string> Named;  // empty: every writable format
    TPixelFormat Format = pf24RGB;
  };
  const std::vector<TCase> cases = {
      {"one colour",
       false,
       [](TRaster& r) { r.SetPixelRGB(5, 3, r.GetPixelRGB(5, 3) ^ 0x010000); },
       {"tiff", "gif", "pcx", "bmp", "png", "tga"}},
      {"an alpha value",
       true,
       [](TRaster& r) { r.AlphaChannel()->ScanLine(2)[4] ^= 0x80; },
       {"gif", "png"}},
      {"the width", false, [](TRaster& r) { r.SetWidth(r.Width() + 1); }, {}},
      // 0x1234 and 0x1235 are the same in 8 bits: only 16-bit files see it.
      {"a 16-bit sample's low bit",
       false,
       [](TRaster& r) {
         const uint16_t v = 0x1235;
         std::memcpy(r.ScanLine(3) + 10, &v, 2);
       },
       {"tiff", "png"},
       pf48RGB},
  };
  for (const TCase& c : cases) {
    TRaster image = Picture(c.Format, c.Alpha);
    if (c.Format == pf48RGB) {  // the sample the change turns to 0x1235
      const uint16_t v = 0x1234;
      std::memcpy(image.ScanLine(3) + 10, &v, 2);
    }
    const std::string faults =
        qbfuzz::RoundTripFaults(image, [&](int aFileType, std::vector<uint8_t>& aFile) {
          TRaster changed(image);
          c.Apply(changed);
          TImageIO io(&changed);
          aFile = io.SaveToMemory(aFileType);
        });
    EXPECT_EQ(Named(faults), c.Named.empty() ? WritableIds() : c.Named) << c.Change << ":\n"
                                                                        << faults;
  }
}

TEST(RoundTripCheck, AFileThatCannotBeReadBackIsAFault) {
  const std::string faults = qbfuzz::RoundTripFaults(
      Picture(pf24RGB, false), [](int, std::vector<uint8_t>& aFile) { aFile.resize(8); });
  EXPECT_EQ(Named(faults), WritableIds()) << faults;
  EXPECT_NE(faults.find("cannot be read back"), std::string::npos);
}

}  // namespace
