// The layer records the view streams for undo: every bitmap format and its
// palette, alpha and layout survive a round trip, and a damaged stream is
// refused without touching the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "layers/imageview.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

testing::AssertionResult SameBitmap(const TRaster& aGot, const TRaster& aWant) {
  std::string why;
  if (!SamePixels(aGot, aWant, &why)) return testing::AssertionFailure() << why;
  if (aGot.Origin() != aWant.Origin() || aGot.BitAlignment() != aWant.BitAlignment() ||
      aGot.Location() != aWant.Location() || aGot.UndoInfo != aWant.UndoInfo)
    return testing::AssertionFailure() << "layout or attributes";
  if (aGot.PaletteLength() != aWant.PaletteLength())
    return testing::AssertionFailure() << "palette";
  for (int i = 0; i < aWant.PaletteLength(); ++i)
    if (!(aGot.GetPaletteColor(i) == aWant.GetPaletteColor(i)))
      return testing::AssertionFailure() << "palette entry " << i;
  if (aGot.HasAlphaChannel() != aWant.HasAlphaChannel())
    return testing::AssertionFailure() << "alpha presence";
  if (aWant.HasAlphaChannel()) {
    if (!SamePixels(*aGot.AlphaChannelOrNull(), *aWant.AlphaChannelOrNull(), &why))
      return testing::AssertionFailure() << "alpha: " << why;
    if (aGot.AlphaChannelOrNull()->Full() != aWant.AlphaChannelOrNull()->Full())
      return testing::AssertionFailure() << "alpha Full flag";
  }
  return testing::AssertionSuccess();
}

// One layer per pixel format (pfNull as an empty bitmap), some with alpha,
// bottom-up rows or a wider row alignment.
void BuildAllFormats(TImageView& aView) {
  RandomImage(*aView.Bitmap(), 5, 4, 1);
  for (int f = pfNull; f < kPixelFormatCount; ++f) {
    TRaster r;
    if (f != pfNull) RandomImage(r, 3 + f % 4, 2 + f % 3, uint32_t(f), TPixelFormat(f));
    if (f % 3 == 1) r.AlphaChannel()->SetPixelRGB(0, 1, 9);
    if (f % 4 == 2) r.SetOrigin(orBOTTOMLEFT);
    if (f == pf8g) r.SetBitAlignment(64);
    if (f == pf8p) r.SetPaletteColor(3, TRGB{1, 2, 3});
    r.SetLocation(loFile);
    r.UndoInfo = f;
    const int i = aView.LayersAdd(r);
    aView.Layers(i)->Name = "format " + std::to_string(f);
    aView.Layers(i)->Operation = TRenderOperation(f);
    aView.Layers(i)->PosX = -f;
  }
  aView.SetLayersCurrent(4);
}

TEST(LayerRecords, WholeStackRoundTripsIntoAnotherView) {
  TImageView src;
  BuildAllFormats(src);
  std::vector<uint8_t> stream;
  src.LayersSaveAll(stream);

  TImageView dst;
  int layerChanges = 0;
  dst.OnLayerChange = [&] { ++layerChanges; };
  ASSERT_TRUE(dst.LayersLoadAll(stream.data(), stream.size()));
  EXPECT_EQ(layerChanges, 1);
  ASSERT_EQ(dst.GetLayersCount(), src.GetLayersCount());
  EXPECT_EQ(dst.LayersCurrent(), 4);
  for (int i = 0; i < src.GetLayersCount(); ++i) {
    SCOPED_TRACE(i);
    const TLayer& a = *src.Layers(i);
    const TLayer& b = *dst.Layers(i);
    EXPECT_EQ(b.GUID, a.GUID);
    EXPECT_EQ(b.Name, a.Name);
    EXPECT_EQ(b.Operation, a.Operation);
    EXPECT_EQ(b.PosX, a.PosX);
    EXPECT_EQ(b.fOwner, &dst);
    EXPECT_TRUE(SameBitmap(*b.Bitmap, *a.Bitmap));
  }
}

TEST(LayerRecords, DamagedStreamsAreRefused) {
  TImageView src;
  BuildAllFormats(src);
  std::vector<uint8_t> all, info;
  src.LayersSaveAll(all);
  src.LayersSaveInfo(info, true);

  // Every cut of the whole-stack stream is refused and leaves the stack.
  TImageView dst;
  RandomImage(*dst.Bitmap(), 3, 3, 5);
  const TRaster keep = *dst.Bitmap();
  for (size_t n = 0; n < all.size(); ++n) {
    ASSERT_FALSE(dst.LayersLoadAll(all.data(), n)) << n;
    ASSERT_EQ(dst.GetLayersCount(), 1);
    ASSERT_TRUE(SamePixels(*dst.Bitmap(), keep));
  }
  std::vector<uint8_t> longer = all;
  longer.push_back(0);
  EXPECT_FALSE(dst.LayersLoadAll(longer.data(), longer.size()));
  std::vector<uint8_t> badCurrent = all;
  badCurrent[4] = 200;  // the current index, past the count
  EXPECT_FALSE(dst.LayersLoadAll(badCurrent.data(), badCurrent.size()));
  EXPECT_EQ(dst.GetLayersCount(), 1);

  // A cut inside a record of the layer stream loads the records before it.
  for (int i = 0; i < src.GetLayersCount(); ++i) src.Layers(i)->PosX = 100 + i;
  EXPECT_FALSE(src.LayersLoadInfo(info.data(), info.size() - 1));
  EXPECT_EQ(src.Layers(0)->PosX, 0);
  EXPECT_EQ(src.Layers(1)->PosX, 0);
  EXPECT_EQ(src.Layers(src.GetLayersCount() - 1)->PosX, 100 + src.GetLayersCount() - 1);
  EXPECT_TRUE(src.LayersLoadInfo(info.data(), info.size()));
  EXPECT_EQ(src.Layers(src.GetLayersCount() - 1)->PosX, -(kPixelFormatCount - 1));
  EXPECT_TRUE(src.LayersLoadInfo(nullptr, 0));
}

}  // namespace
