// Undo and redo of the layer stack: layer records restored by identifier
// (with or without the current bitmap) and the whole stack, under the same
// store rules as image snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "layers/imageview.h"
#include "proc/imageproc.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

struct TLayerState {
  TLayerGUID guid{};
  TRaster bitmap;
  int posX = 0, posY = 0, transparency = 0, resizedWidth = 0;
  double rotate = 0;
  TRenderOperation op = blNormal;
  bool visible = false, locked = false, isMask = false;
  std::string name;
};

struct TStackState {
  std::vector<TLayerState> layers;
  int current = -1;
};

TStackState Capture(const TImageView& aView) {
  TStackState s;
  for (int i = 0; i < aView.GetLayersCount(); ++i) {
    const TLayer& l = *aView.Layers(i);
    s.layers.push_back({l.GUID, *l.Bitmap, l.PosX, l.PosY, l.Transparency, l.ResizedWidth,
                        l.Rotate(), l.Operation, l.Visible, l.Locked, l.IsMask, l.Name});
  }
  s.current = aView.LayersCurrent();
  return s;
}

testing::AssertionResult SameStack(const TImageView& aView, const TStackState& aWant) {
  const TStackState got = Capture(aView);
  if (got.current != aWant.current)
    return testing::AssertionFailure() << "current " << got.current << ", want " << aWant.current;
  if (got.layers.size() != aWant.layers.size())
    return testing::AssertionFailure()
           << got.layers.size() << " layers, want " << aWant.layers.size();
  for (size_t i = 0; i < got.layers.size(); ++i) {
    const TLayerState& g = got.layers[i];
    const TLayerState& w = aWant.layers[i];
    std::string why;
    if (g.guid != w.guid) return testing::AssertionFailure() << "layer " << i << ": identifier";
    if (!SamePixels(g.bitmap, w.bitmap, &why))
      return testing::AssertionFailure() << "layer " << i << ": bitmap: " << why;
    if (g.bitmap.HasAlphaChannel() != w.bitmap.HasAlphaChannel() ||
        (g.bitmap.HasAlphaChannel() &&
         !SamePixels(*g.bitmap.AlphaChannelOrNull(), *w.bitmap.AlphaChannelOrNull(), &why)))
      return testing::AssertionFailure() << "layer " << i << ": alpha " << why;
    if (g.posX != w.posX || g.posY != w.posY)
      return testing::AssertionFailure() << "layer " << i << ": position " << g.posX << ","
                                         << g.posY << ", want " << w.posX << "," << w.posY;
    if (g.transparency != w.transparency || g.op != w.op || g.visible != w.visible ||
        g.locked != w.locked || g.isMask != w.isMask || g.name != w.name ||
        g.resizedWidth != w.resizedWidth || g.rotate != w.rotate)
      return testing::AssertionFailure() << "layer " << i << ": layer information";
  }
  return testing::AssertionSuccess();
}

// Three layers of different formats and settings, layer 1 current.
void BuildStack(TImageView& aView) {
  RandomImage(*aView.Bitmap(), 9, 7, 1);
  TRaster grey, pal;
  RandomImage(grey, 6, 5, 2, pf8g);
  RandomImage(pal, 5, 8, 3, pf8p);
  aView.LayersAdd(grey);
  aView.Layers(1)->Bitmap->AlphaChannel()->Fill(200);
  aView.Layers(1)->Bitmap->AlphaChannel()->SetPixelRGB(1, 1, 17);
  aView.LayersAdd(pal);
  for (int i = 0; i < 3; ++i) {
    TLayer& l = *aView.Layers(i);
    l.PosX = 2 * i;
    l.PosY = -i;
    l.Transparency = 255 - 40 * i;
    l.Operation = TRenderOperation(blAdd + i);
    l.Name = "layer" + std::to_string(i);
  }
  aView.Layers(2)->Visible = false;
  aView.SetLayersCurrent(1);
}

// Changes every layer's information and bitmap, keeping the stack's order.
void ChangeInPlace(TImageView& aView) {
  for (int i = 0; i < aView.GetLayersCount(); ++i) {
    TLayer& l = *aView.Layers(i);
    l.PosX += 5;
    l.PosY += 3 + i;
    l.Transparency = 90 + i;
    l.Operation = blScreen;
    l.Visible = !l.Visible;
    l.Locked = !l.Locked;
    l.Name += "*";
    l.ResizedWidth = 4 + i;
    l.SetRotate(90);
    l.Bitmap->SetPixelRGB(0, 0, ~l.Bitmap->GetPixelRGB(0, 0) & 0xFFFFFF);
  }
  aView.Layers(1)->Bitmap->AlphaChannel()->Fill(30);
}

// The in-place changes, then a new layer, a move, a removal and another
// current layer.
void Restructure(TImageView& aView) {
  ChangeInPlace(aView);
  TRaster extra;
  RandomImage(extra, 4, 4, 9);
  aView.LayersAdd(extra);
  aView.LayersMove(0, 2);
  aView.LayersRemove(1);
  aView.SetLayersCurrent(0);
}

struct TKindCase {
  TUndoSource kind;
  void (*change)(TImageView&);
};

TEST(ImageProcLayerUndo, SaveUndoAndRedoEachKind) {
  const TKindCase cases[] = {
      {usLayer, ChangeInPlace},
      {usFullLayer, ChangeInPlace},
      {usObjectsAndLayers, Restructure},
  };
  for (const TKindCase& c : cases) {
    SCOPED_TRACE(int(c.kind));
    TImageView view;
    BuildStack(view);
    TImageProc proc;
    proc.AttachImageView(&view);
    proc.SetUndoLimit(5);
    std::vector<TUndoSource> events;
    proc.OnSaveUndo = [&](TUndoSource s) { events.push_back(s); };
    int imageChanges = 0;
    view.OnImageChange = [&] { ++imageChanges; };

    const TStackState before = Capture(view);
    proc.SaveUndoCaptioned("layers", c.kind);
    ASSERT_EQ(proc.GetUndoCount(), 1);
    EXPECT_EQ(proc.UndoPeekAt(0), c.kind);
    EXPECT_EQ(proc.UndoCaptions(0), "layers");
    EXPECT_EQ(events, std::vector<TUndoSource>{c.kind});

    c.change(view);
    const TStackState after = Capture(view);
    ASSERT_FALSE(SameStack(view, before));

    // What the undo brings back: the records restore the information of
    // every layer; usFullLayer also the bitmap that was current; the whole
    // stack everything, its order and current layer included.
    TStackState want = before;
    if (c.kind != usObjectsAndLayers) {
      for (size_t i = 0; i < want.layers.size(); ++i)
        if (c.kind == usLayer || int(i) != before.current)
          want.layers[i].bitmap = after.layers[i].bitmap;
    }
    proc.Undo(true);
    EXPECT_TRUE(SameStack(view, want));
    EXPECT_EQ(imageChanges, 1);
    ASSERT_EQ(proc.GetRedoCount(), 1);
    EXPECT_EQ(proc.RedoPeekAt(0), c.kind);
    EXPECT_EQ(proc.GetUndoCount(), 1);  // the entry stays

    proc.Redo();
    EXPECT_TRUE(SameStack(view, after));

    // The undo entry still holds the saved state: a second undo gives it again.
    proc.Undo();
    EXPECT_TRUE(SameStack(view, want));
    EXPECT_EQ(events.size(), 1u);  // redo entries fire nothing
  }
}

TEST(ImageProcLayerUndo, RecordsFollowIdentifiersNotIndices) {
  TImageView view;
  BuildStack(view);
  TImageProc proc;
  proc.AttachImageView(&view);
  proc.SaveUndo(usFullLayer);  // layer 1 current: its bitmap is in the stream
  const TStackState saved = Capture(view);

  ChangeInPlace(view);
  view.LayersMove(2, 0);  // order now: old 2, old 0, old 1
  view.LayersRemove(1);   // old 0 is gone: its record is skipped
  TRaster extra;
  RandomImage(extra, 3, 3, 5);
  view.LayersAdd(extra);  // a layer the stream does not know
  view.Layers(2)->PosX = 77;
  const TStackState changed = Capture(view);

  proc.Undo();
  TStackState want = changed;  // order, count and current layer stay
  want.layers[0] = saved.layers[2];
  want.layers[0].bitmap = changed.layers[0].bitmap;  // not the current one when saved
  want.layers[1] = saved.layers[1];                  // with its bitmap
  EXPECT_TRUE(SameStack(view, want));
}

TEST(ImageProcLayerUndo, StoreRulesAsForImages) {
  TImageView view;
  BuildStack(view);
  TImageProc proc;
  proc.AttachImageView(&view);
  int events = 0;
  proc.OnSaveUndo = [&](TUndoSource) { ++events; };

  // The limit drops the oldest entry, whatever its kind.
  proc.SetUndoLimit(2);
  proc.SaveUndoCaptioned("a", usObjectsAndLayers);
  proc.SaveUndoCaptioned("b", usLayer);
  proc.SaveUndoCaptioned("c", usFullLayer);
  EXPECT_EQ(proc.GetUndoCount(), 2);
  EXPECT_EQ(proc.UndoCaptions(1), "b");
  EXPECT_EQ(proc.UndoCaptions(0), "c");
  EXPECT_EQ(proc.UndoPeekAt(0), usLayer);
  EXPECT_EQ(events, 3);
  proc.SaveRedo(usLayer);
  proc.SaveRedo(usObjectsAndLayers);
  proc.SaveRedo(usFullLayer);
  EXPECT_EQ(proc.GetRedoCount(), 2);
  EXPECT_EQ(proc.RedoPeekAt(0), usObjectsAndLayers);
  EXPECT_EQ(events, 3);

  // Limit 0: no entry and no event.
  proc.SetUndoLimit(0);
  for (TUndoSource k : {usLayer, usFullLayer, usObjectsAndLayers}) proc.SaveUndo(k);
  EXPECT_EQ(proc.GetUndoCount(), 2);
  EXPECT_EQ(events, 3);

  // The captioned save makes nothing for a current bitmap under 2 x 2.
  proc.SetUndoLimit(5);
  view.Bitmap()->Allocate(1, 4, pf24RGB);
  proc.SaveUndoCaptioned("tiny", usFullLayer);
  EXPECT_EQ(proc.GetUndoCount(), 2);
  EXPECT_EQ(events, 3);

  // Without a view the stack kinds make no entry, but the event fires.
  TRaster img;
  RandomImage(img, 4, 4, 3);
  TImageProc plain;
  plain.AttachRaster(&img);
  int plainEvents = 0;
  plain.OnSaveUndo = [&](TUndoSource) { ++plainEvents; };
  for (TUndoSource k : {usLayer, usFullLayer, usObjectsAndLayers}) plain.SaveUndo(k);
  EXPECT_EQ(plain.GetUndoCount(), 0);
  EXPECT_EQ(plainEvents, 3);
}

TEST(ImageProcLayerUndo, ImageAndStackEntriesMix) {
  // An image snapshot after a stack entry: undoing them in turn gives each
  // state back.
  TImageView view;
  BuildStack(view);
  TImageProc proc(&view);
  proc.AttachImageView(&view);
  proc.SetUndoLimit(5);
  const TStackState start = Capture(view);
  proc.SaveUndo(usObjectsAndLayers);
  Restructure(view);
  const TStackState moved = Capture(view);
  proc.Flip(fdHorizontal);  // the operation's own entry: an image of the current layer
  ASSERT_EQ(proc.GetUndoCount(), 2);
  EXPECT_EQ(proc.UndoPeekAt(1), usImage);
  proc.Undo();
  EXPECT_TRUE(SameStack(view, moved));
  proc.UndoAt(1);
  EXPECT_TRUE(SameStack(view, start));
}

}  // namespace
