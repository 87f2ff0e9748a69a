// Start Conversion on a 16-bit layer 0: every look is the look of the
// 8-bit picture the format conversion makes of it (pf48RGB as pf24RGB,
// pf16g as pf8g: grey layers draw without their blend operation either way).
#include <random>
#include <vector>

#include "app/styles.h"
#include "app_fixture.h"
#include "layers/look.h"

namespace {

class DeepConversion : public AppTest {
 protected:
  // The thirteen looks of a conversion of aLayer0, put under a loaded photo.
  std::vector<TRaster> Looks(const TRaster& aLayer0, bool aEnhance) {
    fForm.reset();
    OpenPhoto(Photo(aLayer0.Width(), aLayer0.Height()));
    TForm1& f = Form();
    EXPECT_TRUE(f.View().Bitmap()->Assign(aLayer0));
    f.SetAutoEnhance(aEnhance);
    f.StartConversion();
    EXPECT_EQ(f.View().GetLayersCount(), 7);
    std::vector<TRaster> out(kStyleCount);
    for (int i = 0; i < kStyleCount; ++i) {
      f.SelectStyle(i);
      EXPECT_TRUE(RenderStackLook(f.View(), TStackLook::Of(f.View()), 0xFFFFFF, out[size_t(i)]));
    }
    return out;
  }
};

TEST_F(DeepConversion, EveryLookIsTheLookOfTheEightBitPicture) {
  TRaster photo;
  MakeTestPhoto(photo, 110, 70, 4);
  for (const auto& [deep, eight] : {std::pair{pf48RGB, pf24RGB}, std::pair{pf16g, pf8g}})
    for (const bool enhance : {false, true}) {
      SCOPED_TRACE(std::string(PixelFormatName(deep)) + (enhance ? " enhanced" : ""));
      TRaster wide, narrow;
      ASSERT_TRUE(ConvertRaster(photo, wide, deep));
      std::mt19937 rng(3);  // low bytes that round either way
      for (int y = 0; y < wide.Height(); ++y)
        for (size_t i = 0; i < wide.RowBytes(); i += 2) wide.ScanLine(y)[i] = uint8_t(rng());
      ASSERT_TRUE(ConvertRaster(wide, narrow, eight));
      const std::vector<TRaster> got = Looks(wide, enhance), want = Looks(narrow, enhance);
      for (int i = 0; i < kStyleCount; ++i) {
        SCOPED_TRACE(kStyles[i].Name);
        EXPECT_SAME_PIXELS(got[size_t(i)], want[size_t(i)]);
      }
    }
}

}  // namespace
