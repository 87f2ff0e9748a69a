// Drawing a layer stack with a look kept apart from it, against the stack's
// own drawing with the look set on its layers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "layers/imageview.h"
#include "layers/look.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

// A stack with what the drawing treats differently: a 1-bit layer, a layer
// with partial alpha placed left of layer 0 (the composite widens), a
// cropped one hanging over the bottom-right corner, a grey bitmap drawn at
// twice its size above layer 0's top, and a 1 x 1 layer that MinBitmapSize
// leaves out.
struct LookFixture : ::testing::Test {
  TImageView view;
  std::vector<TRaster> bitmaps;  // the layers' pixels as built

  void SetUp() override {
    RandomImage(*view.Layers(0)->Bitmap, 9, 6, 1);
    Add(7, 5, 2, pf1g);
    TLayer& alpha = Add(6, 4, 3);
    alpha.PosX = -2;
    alpha.PosY = 1;
    TRaster* a = alpha.Bitmap->AlphaChannel();
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) a->ScanLine(y)[x] = uint8_t((x * 4 + y) * 11);  // 0 .. 253
    a->SyncFull();
    TLayer& cropped = Add(6, 6, 4);
    cropped.Cropped = true;
    cropped.PosX = 5;
    cropped.PosY = 3;
    TLayer& scaled = Add(4, 3, 5, pf8g);
    scaled.ResizedWidth = 8;
    scaled.ResizedHeight = 6;
    scaled.PosX = 1;
    scaled.PosY = -1;
    Add(1, 1, 6);
    view.MinBitmapSize = 2;
    for (int i = 0; i < view.GetLayersCount(); ++i) bitmaps.push_back(*view.Layers(i)->Bitmap);
  }
  TLayer& Add(int aW, int aH, uint32_t aSeed, TPixelFormat aFormat = pf24RGB) {
    TRaster r;
    RandomImage(r, aW, aH, aSeed, aFormat);
    return *view.Layers(view.LayersAdd(r));
  }
  void Set(const TStackLook& aLook) {
    for (int i = 0; i < view.GetLayersCount(); ++i) {
      TLayer& l = *view.Layers(i);
      l.Visible = aLook.Layers[size_t(i)].Visible;
      l.Transparency = aLook.Layers[size_t(i)].Transparency;
      l.Operation = aLook.Layers[size_t(i)].Operation;
    }
  }
};

constexpr bool on = true, off = false;
constexpr TRenderOperation N = blNormal, M = blMIN, X = blMAX, A = blAdd;

// One look per row: Visible, Transparency and Operation of layers 0..5.
const std::vector<TStackLook> kLooks = {
    {{{on, 255, N}, {on, 255, N}, {on, 255, N}, {on, 255, N}, {on, 255, N}, {on, 255, N}}},
    {{{on, 255, N}, {off, 255, N}, {on, 128, M}, {on, 255, X}, {off, 255, N}, {on, 255, N}}},
    {{{on, 200, M}, {on, 255, M}, {on, 0, N}, {off, 255, N}, {on, 100, M}, {on, 255, N}}},
    {{{off, 255, N}, {off, 255, N}, {on, 255, A}, {on, 60, M}, {on, 255, X}, {on, 255, N}}},
};

TEST_F(LookFixture, DrawsAsTheStackDrawsItselfWithTheLookSet) {
  // The stack's own settings, which the drawing must ignore.
  const TStackLook scrambled{
      {{off, 7, X}, {on, 33, X}, {off, 255, N}, {off, 1, N}, {on, 9, A}, {off, 0, M}}};
  for (size_t k = 0; k < kLooks.size(); ++k) {
    SCOPED_TRACE("look " + std::to_string(k));
    const TStackLook& look = kLooks[k];
    Set(look);
    EXPECT_EQ(TStackLook::Of(view), look);
    view.Background = 0x3366CC;
    TRaster expected;
    view.LayersDrawTo(expected);
    ASSERT_EQ(expected.Width(), 11);  // widened by the layer at -2 ...
    ASSERT_EQ(expected.Height(), 7);  // ... and by the one at -1; the cropped one does not count

    Set(scrambled);
    view.Background = 0x808080;
    TRaster got(3, 3, pf8g);  // whatever aOut held is replaced
    ASSERT_TRUE(RenderStackLook(view, look, 0x3366CC, got));
    std::string why;
    EXPECT_TRUE(SamePixels(got, expected, &why)) << why;
    EXPECT_FALSE(got.HasAlphaChannel());

    // The stack is only read.
    EXPECT_EQ(TStackLook::Of(view), scrambled);
    EXPECT_EQ(view.Background, 0x808080u);
    for (int i = 0; i < view.GetLayersCount(); ++i)
      EXPECT_TRUE(SamePixels(*view.Layers(i)->Bitmap, bitmaps[size_t(i)], &why))
          << i << ": " << why;
  }
}

TEST_F(LookFixture, RefusesALookOfAnotherStackAndEmptyOrTooLargeComposites) {
  TStackLook look = TStackLook::Of(view);
  look.Layers.pop_back();
  TRaster out(2, 2, pf24RGB);
  EXPECT_FALSE(RenderStackLook(view, look, 0, out));
  EXPECT_TRUE(out.IsEmpty());

  // No memory for the composite.
  const uint64_t cap = GetMaxRasterBytes();
  SetMaxRasterBytes(64);
  out.Allocate(2, 2, pf24RGB);
  const bool drawn = RenderStackLook(view, TStackLook::Of(view), 0, out);
  SetMaxRasterBytes(cap);
  EXPECT_FALSE(drawn);
  EXPECT_TRUE(out.IsEmpty());

  TImageView empty;  // one layer without pixels: a composite of no size
  EXPECT_FALSE(RenderStackLook(empty, TStackLook::Of(empty), 0, out));
  EXPECT_TRUE(out.IsEmpty());
}

}  // namespace
