// The layer stack of the image view: adding, removing, moving, current
// layer, merging, compositing, zoom and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "layers/imageview.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

constexpr int kW = 7, kH = 5;

// A view whose layer 0 holds a random 7 x 5 24-bit picture.
struct ViewFixture : ::testing::Test {
  TImageView view;
  int updates = 0, layerChanges = 0, imageChanges = 0;
  void SetUp() override {
    // Fills the bitmap the view already owns, before the handlers are set, so this step is not
    // counted. Adding layers later may raise the counters, so tests set them to 0 before the
    // action they measure.
    RandomImage(*view.Layers(0)->Bitmap, kW, kH, 1);
    view.OnUpdate = [this] { ++updates; };
    view.OnLayerChange = [this] { ++layerChanges; };
    view.OnImageChange = [this] { ++imageChanges; };
  }
  // Appends a copy of a random picture of the given seed; returns its index.
  int AddRandom(uint32_t aSeed, int aW = kW, int aH = kH) {
    // The raster is local, so the view has to keep its own copy; AddVariants checks that it does.
    // The new layer also becomes the current one.
    TRaster r;
    RandomImage(r, aW, aH, aSeed);
    return view.LayersAdd(r);
  }
  // Records the layers by address, so a comparison shows whether the same objects stand in the
  // same order, whatever their pixels are.
  std::vector<const TLayer*> Order() const {
    std::vector<const TLayer*> v;
    for (int i = 0; i < view.GetLayersCount(); ++i) v.push_back(view.Layers(i));
    return v;
  }
};

// Valid just for 24-bit rasters, with three bytes a pixel and c counted in storage order.
uint8_t Channel(const TRaster& r, int x, int y, int c) { return r.ScanLine(y)[3 * x + c]; }

// ---- TLayer --------------------------------------------------------------------

TEST(Layer, CreateFromTemplateAndDefaults) {
  TRaster tmpl;
  RandomImage(tmpl, 9, 4, 3, pf8g);
  TLayer a(nullptr, &tmpl);
  EXPECT_EQ(a.Bitmap->Width(), 9);
  EXPECT_EQ(a.Bitmap->Height(), 4);
  EXPECT_EQ(a.Bitmap->PixelFormat(), pf8g);
  // The template is copied, so the layer and tmpl do not share a raster.
  EXPECT_NE(a.Bitmap.get(), &tmpl);
  EXPECT_TRUE(a.Visible);
  EXPECT_TRUE(a.VisibleBox);
  EXPECT_TRUE(a.Selectable);
  EXPECT_FALSE(a.Locked);
  EXPECT_FALSE(a.Cropped);
  EXPECT_EQ(a.Transparency, 255);
  EXPECT_EQ(a.Operation, blNormal);
  EXPECT_EQ(a.PosX, 0);
  EXPECT_EQ(a.RotateCenterX, 0.5);
  EXPECT_TRUE(a.FreeBitmapOnDestroy);

  auto owned = std::make_unique<TRaster>(3, 2, pf24RGB);
  // Kept for comparison after ownership moves to the layer: the layer must adopt this very raster
  // and not a copy.
  TRaster* raw = owned.get();
  TLayer b(nullptr, std::move(owned), true);
  EXPECT_EQ(b.Bitmap.get(), raw);
  EXPECT_NE(a.GUID, b.GUID);

  // Without a template the layer still has a bitmap, an empty one, so Bitmap can be used without a
  // null check.
  TLayer empty(nullptr, nullptr);
  EXPECT_TRUE(empty.Bitmap->IsEmpty());
}

TEST(Layer, AssignSizeAndRotate) {
  TLayer a(nullptr, nullptr), b(nullptr, nullptr);
  RandomImage(*a.Bitmap, 6, 3, 5);
  // The source gets values that differ from a new layer's, so a property that Assign leaves out
  // shows up below.
  a.Visible = false;
  a.Transparency = 77;
  a.PosX = -4;
  a.PosY = 9;
  a.Operation = blMIN;
  a.Name = "ink";
  a.Cropped = true;
  // Sets one of the two sizes on purpose: Width() then reports 12, while Height() falls back to
  // the 3 rows of the bitmap.
  a.ResizedWidth = 12;
  b.Assign(a);
  EXPECT_TRUE(SamePixels(*a.Bitmap, *b.Bitmap));
  EXPECT_FALSE(b.Visible);
  EXPECT_EQ(b.Transparency, 77);
  EXPECT_EQ(b.PosX, -4);
  EXPECT_EQ(b.PosY, 9);
  EXPECT_EQ(b.Operation, blMIN);
  EXPECT_EQ(b.Name, "ink");
  EXPECT_TRUE(b.Cropped);
  // Assign copies the content but not the identity, so both layers keep their own GUID.
  EXPECT_NE(a.GUID, b.GUID);
  EXPECT_EQ(b.Width(), 12);  // resized
  EXPECT_EQ(b.Height(), 3);  // bitmap height
  // Whole turns are removed, so 720 becomes 0, while a negative angle such as -90 keeps its sign.
  b.SetRotate(720);
  EXPECT_EQ(b.Rotate(), 0);
  b.SetRotate(-90);
  EXPECT_EQ(b.Rotate(), -90);
}

// ---- current layer, add, insert, remove, clear, move ----------------------------

TEST_F(ViewFixture, StartsWithOneLayer) {
  TImageView v;
  EXPECT_EQ(v.GetLayersCount(), 1);
  EXPECT_EQ(v.LayersCurrent(), 0);
  EXPECT_NE(v.CurrentLayer(), nullptr);
  // An index outside the stack gives nullptr, on either side.
  EXPECT_EQ(v.Layers(1), nullptr);
  EXPECT_EQ(v.Layers(-1), nullptr);
}

TEST_F(ViewFixture, CreateFromSelectionDuplicatesCurrentAtTop) {
  TLayer& l0 = *view.Layers(0);
  l0.PosX = 3;
  l0.PosY = -2;
  l0.Operation = blMIN;
  l0.Transparency = 100;
  l0.Bitmap->AlphaChannel()->ScanLine(1)[2] = 7;
  // In these tests a direct write to the alpha scan lines is followed by SyncFull before the view
  // uses the layer.
  l0.Bitmap->AlphaChannel()->SyncFull();
  EXPECT_EQ(view.LayersCreateFromSelection(), 1);
  ASSERT_EQ(view.GetLayersCount(), 2);
  EXPECT_EQ(view.LayersCurrent(), 1);
  const TLayer& n = *view.Layers(1);
  EXPECT_TRUE(SamePixels(*l0.Bitmap, *n.Bitmap));
  ASSERT_TRUE(n.Bitmap->HasAlphaChannel());
  EXPECT_TRUE(SamePixels(*l0.Bitmap->AlphaChannel(), *n.Bitmap->AlphaChannelOrNull()));
  EXPECT_EQ(n.PosX, 3);
  EXPECT_EQ(n.PosY, -2);
  // Pixels, alpha and position are copied, but opacity and operation start fresh: the source has
  // 100 and blMIN, the copy 255 and blNormal.
  EXPECT_EQ(n.Transparency, 255);
  EXPECT_EQ(n.Operation, blNormal);
  EXPECT_TRUE(n.Visible);
  // Again from layer 0: the copy goes to the top, index 2.
  view.SetLayersCurrent(0);
  EXPECT_EQ(view.LayersCreateFromSelection(), 2);
  EXPECT_EQ(view.LayersCurrent(), 2);
  // l0 is still used after two layers were added, so growing the stack must not move the existing
  // layer objects.
  EXPECT_TRUE(SamePixels(*l0.Bitmap, *view.Layers(2)->Bitmap));
}

TEST_F(ViewFixture, SetLayersCurrentRules) {
  AddRandom(2);
  AddRandom(3);
  AddRandom(4);
  ASSERT_EQ(view.LayersCurrent(), 3);
  layerChanges = 0;
  // Requests for the current layer or for an index outside 0..3 are ignored and raise no event.
  view.SetLayersCurrent(3);   // already current
  view.SetLayersCurrent(-1);  // out of range
  view.SetLayersCurrent(4);
  EXPECT_EQ(view.LayersCurrent(), 3);
  EXPECT_EQ(layerChanges, 0);
  view.SetLayersCurrent(1);
  EXPECT_EQ(view.LayersCurrent(), 1);
  EXPECT_EQ(layerChanges, 1);
  // A non-selectable layer skips to the next lower selectable one.
  view.Layers(2)->Selectable = false;
  // With layers 2 and 3 both closed to selection, a request for 3 passes over both and ends at 1.
  view.Layers(3)->Selectable = false;
  view.SetLayersCurrent(3);
  EXPECT_EQ(view.LayersCurrent(), 1);
  view.SetLayersCurrent(0);
  view.Layers(0)->Selectable = false;
  view.Layers(1)->Selectable = false;
  view.SetLayersCurrent(3);
  EXPECT_EQ(view.LayersCurrent(), 0);  // never below 0
  // With skipping switched off, layer 2 becomes current although it is still not selectable.
  view.LayersSkipNonSelectable = false;
  view.SetLayersCurrent(2);
  EXPECT_EQ(view.LayersCurrent(), 2);
  EXPECT_EQ(view.Bitmap(), view.Layers(2)->Bitmap.get());
}

TEST_F(ViewFixture, AddVariants) {
  view.Background = 0x102030;
  // Gives layer 0 an alpha channel, so the check below proves that a new blank layer takes over
  // its size but not its alpha.
  view.Layers(0)->Bitmap->AlphaChannel();
  EXPECT_EQ(view.LayersAdd(), 1);
  const TRaster& blank = *view.Layers(1)->Bitmap;
  EXPECT_EQ(view.LayersCurrent(), 1);
  EXPECT_EQ(blank.Width(), kW);
  EXPECT_EQ(blank.Height(), kH);
  EXPECT_EQ(blank.PixelFormat(), pf24RGB);
  EXPECT_FALSE(blank.HasAlphaChannel());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(blank.GetPixelRGB(x, y), 0x102030u);

  EXPECT_EQ(view.LayersAdd(4, 3, pf8g), 2);
  EXPECT_EQ(view.Layers(2)->Bitmap->PixelFormat(), pf8g);
  EXPECT_EQ(view.Layers(2)->Width(), 4);
  EXPECT_EQ(view.LayersCurrent(), 2);

  TRaster pic;
  RandomImage(pic, 3, 3, 8);
  EXPECT_EQ(view.LayersAdd(pic), 3);
  EXPECT_NE(view.Layers(3)->Bitmap.get(), &pic);
  EXPECT_TRUE(SamePixels(*view.Layers(3)->Bitmap, pic));

  auto owned = std::make_unique<TRaster>(2, 2, pf24RGB);
  TRaster* raw = owned.get();
  EXPECT_EQ(view.LayersAdd(std::move(owned)), 4);
  EXPECT_EQ(view.Layers(4)->Bitmap.get(), raw);
  EXPECT_EQ(view.LayersCurrent(), 4);

  // A size the raster refuses adds nothing.
  EXPECT_EQ(view.LayersAdd(-3, 2, pf24RGB), -1);
  EXPECT_EQ(view.GetLayersCount(), 5);
  EXPECT_EQ(view.LayersCurrent(), 4);
}

TEST_F(ViewFixture, InsertTakesCurrentSizeAndBecomesCurrent) {
  // The top layer is 3 x 2 while layer 0 is 7 x 5, so the width checked below shows which of them
  // the inserted layer was measured from.
  AddRandom(2, 3, 2);
  const TLayer* top = view.Layers(1);
  EXPECT_EQ(view.LayersInsert(1), 1);
  ASSERT_EQ(view.GetLayersCount(), 3);
  EXPECT_EQ(view.LayersCurrent(), 1);
  EXPECT_EQ(view.Layers(1)->Bitmap->Width(), 3);  // size of the layer that was current
  EXPECT_EQ(view.Layers(2), top);
  // Index 9 lies past the end and -1 before the start; both are refused without adding a layer.
  EXPECT_EQ(view.LayersInsert(9), -1);
  EXPECT_EQ(view.LayersInsert(-1), -1);
  EXPECT_EQ(view.GetLayersCount(), 3);
}

TEST_F(ViewFixture, RemoveRules) {
  view.LayersRemove(0);  // the last layer stays
  EXPECT_EQ(view.GetLayersCount(), 1);
  for (int s = 2; s <= 5; ++s) AddRandom(uint32_t(s));  // layers 0..4
  view.LayersRemove(5);
  view.LayersRemove(-1);
  EXPECT_EQ(view.GetLayersCount(), 5);

  view.SetLayersCurrent(3);
  const TLayer* cur = view.Layers(3);
  // The layer stays current while its index drops from 3 to 2, as the layers above a removed one
  // slide down.
  view.LayersRemove(1);  // below the current one: same layer stays current
  EXPECT_EQ(view.GetLayersCount(), 4);
  EXPECT_EQ(view.LayersCurrent(), 2);
  EXPECT_EQ(view.CurrentLayer(), cur);

  view.LayersRemove(3);  // above: nothing changes
  EXPECT_EQ(view.LayersCurrent(), 2);
  EXPECT_EQ(view.CurrentLayer(), cur);

  const TLayer* next = view.Layers(1);
  view.SetLayersCurrent(1);
  // cur stood at index 2 and slides into the gap at 1, so the index stays and the layer behind it
  // changes.
  view.LayersRemove(1);  // the current one: the layer now at that index
  EXPECT_EQ(view.LayersCurrent(), 1);
  EXPECT_EQ(view.CurrentLayer(), cur);
  EXPECT_NE(view.CurrentLayer(), next);

  view.LayersRemove(1);  // current and topmost: the new top
  EXPECT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.LayersCurrent(), 0);
}

TEST_F(ViewFixture, ClearKeepsResetLayerZero) {
  view.Background = 0xFFFFFF;
  // The reference stays in use after LayersClear, which has to reset layer 0 in place instead of
  // replacing it; the address check below confirms that.
  TLayer& l0 = *view.Layers(0);
  l0.Transparency = 9;
  l0.Operation = blMIN;
  l0.PosX = 4;
  l0.Bitmap->AlphaChannel();
  AddRandom(2);
  AddRandom(3);
  view.LayersClear();
  ASSERT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.LayersCurrent(), 0);
  EXPECT_EQ(view.Layers(0), &l0);
  EXPECT_FALSE(l0.VisibleBox);
  EXPECT_TRUE(l0.Locked);
  EXPECT_EQ(l0.Transparency, 255);
  EXPECT_EQ(l0.Operation, blNormal);
  EXPECT_EQ(l0.PosX, 0);
  EXPECT_EQ(l0.Bitmap->Width(), kW);
  // Size survives the clearing, but alpha and picture do not: each pixel ends as Background.
  EXPECT_FALSE(l0.Bitmap->HasAlphaChannel());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(l0.Bitmap->GetPixelRGB(x, y), 0xFFFFFFu);
}

TEST_F(ViewFixture, MoveKeepsCurrentLayer) {
  for (int s = 2; s <= 4; ++s) AddRandom(uint32_t(s));  // layers 0..3
  const std::vector<const TLayer*> before = Order();
  view.SetLayersCurrent(2);
  view.LayersMove(1, 4);  // NewIndex = count: out of range
  view.LayersMove(1, -1);
  EXPECT_EQ(Order(), before);

  view.LayersMove(1, 3);
  // The new index counts positions after the layer was taken out. Moving 1 to 3 turns 0, 1, 2, 3
  // into 0, 2, 3, 1, and the current index follows its layer from 2 to 1.
  EXPECT_EQ(Order(), (std::vector<const TLayer*>{before[0], before[2], before[3], before[1]}));
  EXPECT_EQ(view.CurrentLayer(), before[2]);
  EXPECT_EQ(view.LayersCurrent(), 1);

  view.LayersMove(1, 0);  // the current layer itself travels
  EXPECT_EQ(view.Layers(0), before[2]);
  EXPECT_EQ(view.LayersCurrent(), 0);
}

// ---- merging ------------------------------------------------------------------------

// The merge of two fully covering pixels, written out.
uint8_t MergeChannel(int p, int lower, double a1, double a2) {
  // p is the colour after blending, a2 the upper and a1 the lower alpha. n is the share of the
  // lower layer that shows through and A the resulting alpha. With p = 200, lower = 100, a1 = 1
  // and a2 = 128 / 255, n is 0.498, A is 1 and the result is 150.
  const double n = (1 - a2) * a1, A = a2 + n;
  // Two fully transparent pixels would divide by 0, so p is returned as it is.
  if (A == 0) return uint8_t(p);
  const double v = std::nearbyint((p * a2 + lower * n) / A);
  return uint8_t(std::clamp(v, 0.0, 255.0));
}

TEST_F(ViewFixture, MergeAtHalfOpacityOntoOpaqueLayerIsOpaque) {
  // Copies are taken before the merge, because it changes the stack and the layer bitmaps it works
  // from.
  const TRaster lower(*view.Layers(0)->Bitmap);
  AddRandom(2);
  view.Layers(1)->Transparency = 128;
  const TRaster upper(*view.Layers(1)->Bitmap);
  // Without a third argument the upper layer is removed after merging;
  // MergeOfOffsetLayersAboveZero passes false and keeps it.
  view.LayersMerge(0, 1);
  ASSERT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.LayersCurrent(), 0);
  const TRaster& m = *view.Layers(0)->Bitmap;
  ASSERT_EQ(m.Width(), kW);
  ASSERT_EQ(m.PixelFormat(), pf24RGB);
  EXPECT_FALSE(m.HasAlphaChannel());  // every alpha ended at 255
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(Channel(m, x, y, c),
                  MergeChannel(Channel(upper, x, y, c), Channel(lower, x, y, c), 1.0, 128 / 255.0))
            << x << "," << y;
  EXPECT_EQ(view.Layers(0)->Transparency, 255);
  EXPECT_TRUE(view.Layers(0)->Locked);  // from the lower layer
}

TEST_F(ViewFixture, MergeUsesUpperOperationAndIgnoresVisibility) {
  const TRaster lower(*view.Layers(0)->Bitmap);
  AddRandom(2);
  view.Layers(1)->Operation = blMIN;
  view.Layers(1)->Visible = false;  // hidden layers merge all the same
  const TRaster upper(*view.Layers(1)->Bitmap);
  // The indices are given in reverse: the layer higher in the stack still counts as the upper one,
  // and its operation is used.
  view.LayersMerge(1, 0);
  ASSERT_EQ(view.GetLayersCount(), 1);
  const TRaster& m = *view.Layers(0)->Bitmap;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(Channel(m, x, y, c), std::min(Channel(upper, x, y, c), Channel(lower, x, y, c)));
}

TEST_F(ViewFixture, MergeOfOffsetLayersAboveZero) {
  view.Background = 0x0000FF;
  AddRandom(2, 3, 2);  // layer 1 at (1, 1), 3 x 2, opacity 200
  AddRandom(3, 2, 2);  // layer 2 at (3, 2), 2 x 2, alpha 100 at one pixel
  TLayer& a = *view.Layers(1);
  TLayer& b = *view.Layers(2);
  a.PosX = 1;
  a.PosY = 1;
  // Despite its name the value acts as opacity: 255 is opaque, so 200 lets some of what lies below
  // show.
  a.Transparency = 200;
  b.PosX = 3;
  b.PosY = 2;
  b.Bitmap->AlphaChannel()->ScanLine(0)[0] = 100;
  b.Bitmap->AlphaChannel()->SyncFull();
  const TRaster la(*a.Bitmap), lb(*b.Bitmap);
  view.LayersMerge(1, 2, false);
  ASSERT_EQ(view.GetLayersCount(), 3);  // the upper layer stays
  EXPECT_EQ(view.LayersCurrent(), 1);
  const TLayer& m = *view.Layers(1);
  // Away from layer 0 the merged layer sits at the upper left corner of the area that covers both
  // layers.
  EXPECT_EQ(m.PosX, 1);
  EXPECT_EQ(m.PosY, 1);
  // Result spans x 1..4 and y 1..3 of the layer-0 coordinates.
  ASSERT_EQ(m.Bitmap->Width(), 4);
  ASSERT_EQ(m.Bitmap->Height(), 3);
  const TRaster* alpha = m.Bitmap->AlphaChannelOrNull();
  ASSERT_NE(alpha, nullptr);
  // (0, 0): lower only, its pixel with alpha min(255, 200).
  EXPECT_EQ(m.Bitmap->GetPixelRGB(0, 0), la.GetPixelRGB(0, 0));
  EXPECT_EQ(alpha->ScanLine(0)[0], 200);
  // (3, 2): upper only.
  EXPECT_EQ(m.Bitmap->GetPixelRGB(3, 2), lb.GetPixelRGB(1, 1));
  EXPECT_EQ(alpha->ScanLine(2)[3], 255);
  // (0, 2): neither: background with alpha 0.
  EXPECT_EQ(m.Bitmap->GetPixelRGB(0, 2), 0x0000FFu);
  EXPECT_EQ(alpha->ScanLine(2)[0], 0);
  // (2, 1): both, upper alpha 100 there.
  const double a1 = 200 / 255.0, a2 = 100 / 255.0;
  // This pixel is (3, 2) in layer-0 coordinates, so it is (2, 1) in the lower picture and (0, 0)
  // in the upper. The merged alpha is 0.392 + 0.608 * 0.784 = 0.869, stored as 222.
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(Channel(*m.Bitmap, 2, 1, c),
              MergeChannel(Channel(lb, 0, 0, c), Channel(la, 2, 1, c), a1, a2));
  EXPECT_EQ(alpha->ScanLine(1)[2], uint8_t(std::nearbyint((a2 + (1 - a2) * a1) * 255)));
}

// Onto layer 0 the origin stays (0, 0): a layer further left shifts layer 0
// right inside the result.
TEST_F(ViewFixture, MergeOntoLayerZeroShiftsForNegativePosition) {
  const TRaster lower(*view.Layers(0)->Bitmap);
  AddRandom(2);
  view.Layers(1)->PosX = -2;
  const TRaster upper(*view.Layers(1)->Bitmap);
  view.LayersMerge(0, 1);
  const TLayer& m = *view.Layers(0);
  ASSERT_EQ(m.Bitmap->Width(), kW + 2);
  ASSERT_EQ(m.Bitmap->Height(), kH);
  EXPECT_EQ(m.PosX, 0);
  // The upper layer covers columns 0..6 of the result and the lower one 2..8, so no column is left
  // open and alpha is not needed.
  EXPECT_FALSE(m.Bitmap->HasAlphaChannel());
  for (int y = 0; y < kH; ++y) {
    EXPECT_EQ(m.Bitmap->GetPixelRGB(0, y), upper.GetPixelRGB(0, y));            // upper only
    EXPECT_EQ(m.Bitmap->GetPixelRGB(4, y), upper.GetPixelRGB(4, y));            // both, Normal 255
    EXPECT_EQ(m.Bitmap->GetPixelRGB(kW + 1, y), lower.GetPixelRGB(kW - 1, y));  // lower only
  }
}

TEST_F(ViewFixture, MergeReadsOtherFormatsAsColour) {
  view.LayersAdd(kW, kH, pf8g);
  TRaster& grey = *view.Layers(1)->Bitmap;
  // The grey value encodes its position, 10 * x + y, so (3, 2) holds 32 and has to appear as 32 in
  // all three colour channels.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) grey.ScanLine(y)[x] = uint8_t(10 * x + y);
  view.LayersMerge(0, 1);
  const TRaster& m = *view.Layers(0)->Bitmap;
  ASSERT_EQ(m.PixelFormat(), pf24RGB);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(Channel(m, 3, 2, c), 32);
}

TEST_F(ViewFixture, MergeRefusesBadIndices) {
  AddRandom(2);
  const std::vector<const TLayer*> before = Order();
  view.LayersMerge(0, 2);
  view.LayersMerge(-1, 1);
  // A layer cannot be merged with itself; this call must not remove it.
  view.LayersMerge(1, 1);
  EXPECT_EQ(Order(), before);
  TRaster dest(2, 2, pf24RGB);
  view.LayersMergeTo(0, 5, dest);
  // A refused merge leaves the destination raster as it was, with its old size.
  EXPECT_EQ(dest.Width(), 2);
}

// ---- compositing ------------------------------------------------------------------------

TEST_F(ViewFixture, DrawToWidensForNegativePosition) {
  view.Background = 0x00FF00;
  const TRaster l0(*view.Layers(0)->Bitmap);
  AddRandom(2);
  // Shifted ten columns left, this layer fills columns 0..6 of the 17 wide result and layer 0
  // fills 10..16. Columns 7..9 belong to neither and show Background.
  view.Layers(1)->PosX = -10;
  const TRaster l1(*view.Layers(1)->Bitmap);
  TRaster dest;
  updates = 0;
  view.LayersDrawTo(dest);
  // Asks for at least one update and leaves the exact number open.
  EXPECT_GE(updates, 1);
  ASSERT_EQ(dest.Width(), kW + 10);
  ASSERT_EQ(dest.Height(), kH);
  ASSERT_EQ(dest.PixelFormat(), pf24RGB);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      EXPECT_EQ(dest.GetPixelRGB(x, y), l1.GetPixelRGB(x, y));
      EXPECT_EQ(dest.GetPixelRGB(x + 10, y), l0.GetPixelRGB(x, y));  // layer 0 shifted by 10
    }
    for (int x = kW; x < 10; ++x) EXPECT_EQ(dest.GetPixelRGB(x, y), 0x00FF00u);
  }
}

TEST_F(ViewFixture, DrawToBlendsVisibleLayersOnly) {
  const TRaster l0(*view.Layers(0)->Bitmap);
  AddRandom(2);
  AddRandom(3);
  view.Layers(1)->Operation = blMIN;
  // Compositing leaves hidden layers out, whereas merging two layers takes them in whatever their
  // visibility.
  view.Layers(2)->Visible = false;  // skipped
  const TRaster l1(*view.Layers(1)->Bitmap);
  TRaster dest;
  view.LayersDrawTo(dest);
  ASSERT_EQ(dest.Width(), kW);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(Channel(dest, x, y, c), std::min(Channel(l0, x, y, c), Channel(l1, x, y, c)));
}

TEST_F(ViewFixture, DrawToHonoursOpacityAndAlpha) {
  const TRaster l0(*view.Layers(0)->Bitmap);
  AddRandom(2);
  TLayer& up = *view.Layers(1);
  up.Transparency = 128;
  up.Bitmap->AlphaChannel()->ScanLine(0)[0] = 0;  // this pixel stays layer 0
  up.Bitmap->AlphaChannel()->SyncFull();
  const TRaster l1(*up.Bitmap);
  TRaster dest;
  view.LayersDrawTo(dest);
  EXPECT_EQ(dest.GetPixelRGB(0, 0), l0.GetPixelRGB(0, 0));
  for (int c = 0; c < 3; ++c) {
    const int d = Channel(l0, 3, 2, c), s = Channel(l1, 3, 2, c);
    // Compositing uses the mixing rule of the blend rows, a weight over 256 with flooring, not the
    // rounded alpha formula of MergeChannel. From d = 0 toward s = 255 at opacity 128 it gives
    // 127.
    EXPECT_EQ(Channel(dest, 3, 2, c), d + int(std::floor((s - d) * 128 / 256.0)));
  }
}

TEST_F(ViewFixture, CroppedLayerIsClippedAndDoesNotWiden) {
  const TRaster l0(*view.Layers(0)->Bitmap);
  AddRandom(2);
  TLayer& up = *view.Layers(1);
  up.Cropped = true;
  up.PosX = -3;
  up.PosY = 2;
  const TRaster l1(*up.Bitmap);
  TRaster dest;
  view.LayersDrawTo(dest);
  ASSERT_EQ(dest.Width(), kW);
  ASSERT_EQ(dest.Height(), kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // The layer spans x -3..3 and starts at y 2. Clipped to layer 0, columns 0..3 remain, and
      // their pixels come from column x + 3 and row y - 2 of the layer.
      const bool covered = x < kW - 3 && y >= 2;
      EXPECT_EQ(dest.GetPixelRGB(x, y),
                covered ? l1.GetPixelRGB(x + 3, y - 2) : l0.GetPixelRGB(x, y))
          << x << "," << y;
    }
}

TEST_F(ViewFixture, MergeAllFlattensToTheComposite) {
  AddRandom(2);
  AddRandom(3);
  view.Layers(1)->Operation = blMIN;
  view.Layers(2)->Transparency = 100;
  view.Layers(2)->PosX = 2;
  TRaster expected;
  // The composite is taken first, because merging all layers leaves no separate ones to draw it
  // from.
  view.LayersDrawTo(expected);
  view.LayersMergeAll();
  ASSERT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.LayersCurrent(), 0);
  EXPECT_TRUE(view.Layers(0)->Locked);
  EXPECT_FALSE(view.Layers(0)->VisibleBox);
  std::string why;
  EXPECT_TRUE(SamePixels(*view.Layers(0)->Bitmap, expected, &why)) << why;
  // The offset of 2 on the top layer widens the result from 7 to 9 columns.
  EXPECT_EQ(view.Layers(0)->Bitmap->Width(), kW + 2);
}

// ---- zoom and events ------------------------------------------------------------------------

TEST_F(ViewFixture, ZoomAndFit) {
  view.SetZoom(50);
  EXPECT_EQ(view.Zoom(), 50);
  // Zoom is a percentage and must be positive; zero and negative values are ignored, so 50 stays.
  view.SetZoom(0);
  view.SetZoom(-10);
  EXPECT_EQ(view.Zoom(), 50);
  view.SetClientSize(70, 100);
  view.Fit();  // 7 x 5 into 70 x 100: 100 * min(10, 20)
  EXPECT_DOUBLE_EQ(view.Zoom(), 1000);
  // Now the height limits: 14 / 7 = 2 but 2 / 5 = 0.4, and the smaller ratio gives 40 percent.
  view.SetClientSize(14, 2);
  view.Fit();
  EXPECT_DOUBLE_EQ(view.Zoom(), 40);

  TImageView empty;
  empty.SetZoom(75);
  empty.Fit();  // no image: nothing to fit
  EXPECT_EQ(empty.Zoom(), 75);
}

TEST_F(ViewFixture, UpdateAndImageChangeFireEvents) {
  updates = imageChanges = 0;
  view.Update();
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(imageChanges, 0);
  view.ImageChange();
  EXPECT_EQ(imageChanges, 1);
  // ImageChange raises the update event too, so the count goes from 1 to 2, while a plain Update
  // does not report an image change.
  EXPECT_EQ(updates, 2);
  TImageView silent;  // no handlers set
  // Both calls have to work with no handler assigned.
  silent.Update();
  silent.ImageChange();
}

}  // namespace
