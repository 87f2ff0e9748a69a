// The operation frame: format pre-check, undo and redo stores, the layer
// rule of restoring, captions, events and progress figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "layers/imageview.h"
#include "proc/imageproc.h"

namespace {

using qbtest::RandomImage;
using qbtest::SamePixels;

TRaster Random24(int w, int h, uint32_t seed = 7) {
  TRaster r;
  RandomImage(r, w, h, seed);
  return r;
}

struct TFormatCase {
  TPixelFormat from;
  TAllowedFormats allowed;
  bool ok;
  TPixelFormat to;
};

TEST(ImageProcFrame, PreCheckWalksCandidatesThenFallback) {
  const TFormatCase cases[] = {
      {pf24RGB, 0, true, pf24RGB},  // empty set admits all
      {pf24RGB, AllowFormat(pf24RGB), true, pf24RGB},
      {pf1g, AllowFormat(pf24RGB), true, pf24RGB},                     // 4th candidate
      {pf1g, AllowFormat(pf24RGB) | AllowFormat(pf16g), true, pf16g},  // earlier candidate wins
      {pf24RGB, AllowFormat(pf8g) | AllowFormat(pf16g), true, pf16g},
      {pf24RGB, AllowFormat(pf1g), true, pf1g},                         // fallback
      {pf8p, AllowFormat(pf8g), true, pf8g},                            // fallback
      {pf8p, AllowFormat(pf8g) | AllowFormat(pf32RGB), true, pf32RGB},  // fallback from 10 down
      {pf8g, AllowFormat(pf1g) | AllowFormat(pf24RGB), true, pf24RGB},  // candidate before fallback
      {pf32RGB, AllowFormat(pf8g) | AllowFormat(pf48RGB), true, pf48RGB},
      {pf16g, AllowFormat(pf8g) | AllowFormat(pf32f), true, pf32f},
  };
  for (const TFormatCase& c : cases) {
    TRaster img = Random24(5, 4);
    ASSERT_TRUE(img.SetPixelFormat(c.from));
    TImageProc proc;
    proc.AttachRaster(&img);
    EXPECT_EQ(proc.CheckBitmapFormat(c.allowed), c.ok) << PixelFormatName(c.from);
    EXPECT_EQ(img.PixelFormat(), c.to) << PixelFormatName(c.from) << " set " << c.allowed;
  }
}

TEST(ImageProcFrame, PreCheckWithoutAutoConvertFailsUnchanged) {
  TRaster img = Random24(5, 4);
  TRaster before = img;
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  proc.fAutoConvertFormat = false;
  EXPECT_FALSE(proc.CheckBitmapFormat(AllowFormat(pf8g)));
  EXPECT_TRUE(SamePixels(img, before));
  // A failed pre-check in the direct frame makes no entry and leaves the image.
  proc.ConvertToBWThreshold(-1);
  // ConvertToBWThreshold allows pf24RGB, which this image is: it runs.
  EXPECT_EQ(img.PixelFormat(), pf1g);
  img = before;
  ASSERT_TRUE(img.SetPixelFormat(pf8g));
  before = img;
  proc.ClearAllUndo();
  proc.ConvertToBWThreshold(-1);
  EXPECT_TRUE(SamePixels(img, before));
  EXPECT_EQ(proc.GetUndoCount(), 0);
}

// Every operation, then Undo, gives back the exact bytes (format included).
struct TOpCase {
  const char* name;
  std::function<void(TImageProc&)> op;
  const char* caption;
  TPixelFormat start = pf24RGB;
};

TEST(ImageProcUndo, EveryOperationUndoesToTheExactBytes) {
  const TOpCase ops[] = {
      {"threshold", [](TImageProc& p) { p.ConvertToBWThreshold(-1); }, "ConvertToBWThreshold -1"},
      {"threshold128", [](TImageProc& p) { p.ConvertToBWThreshold(128); },
       "ConvertToBWThreshold 128"},
      {"localMean", [](TImageProc& p) { p.ConvertToBWLocalThreshold(6, tmMean, 4); },
       "ConvertToBWLocalThreshold"},
      {"localMedian", [](TImageProc& p) { p.ConvertToBWLocalThreshold(6, tmMedian, 4); },
       "ConvertToBWLocalThreshold"},
      {"localMinMax", [](TImageProc& p) { p.ConvertToBWLocalThreshold(6, tmMeanMinMax, 4); },
       "ConvertToBWLocalThreshold"},
      {"bcs", [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(10, 20, -30); }, nullptr},
      {"contrast", [](TImageProc& p) { p.Contrast(35); }, nullptr},
      {"autoEnhance", [](TImageProc& p) { p.AutoEnhance(0.35, 80); }, "AutoEnhance 0.350000, 80"},
      {"blur", [](TImageProc& p) { p.Blur(2); }, "Blur 2.000000"},
      {"blur8g", [](TImageProc& p) { p.Blur(1.5); }, "Blur 1.500000", pf8g},
      {"removeNoise", [](TImageProc& p) { p.RemoveNoise(3, false); },
       nullptr},  // converts 24 -> 1 bit
      {"removeNoise1g", [](TImageProc& p) { p.RemoveNoise(3, true); }, nullptr, pf1g},
      {"convertTo4", [](TImageProc& p) { p.ConvertTo(4, dmThreshold); }, "ConvertTo 4"},
      {"convertTo2", [](TImageProc& p) { p.ConvertTo(2, dmOrdered); }, "ConvertTo 2"},
      {"to24", [](TImageProc& p) { p.ConvertTo24Bit(); }, nullptr, pf1g},
      {"rotate90", [](TImageProc& p) { p.Rotate(90, aaFast, 0); }, "Rotate 90.000000"},
      {"rotate30", [](TImageProc& p) { p.Rotate(30, aaBilinear, 0xFF0000); }, nullptr},
      {"flipH", [](TImageProc& p) { p.Flip(fdHorizontal); }, "Flip"},
      {"flipV", [](TImageProc& p) { p.Flip(fdVertical); }, "Flip", pf8p},
      {"resample", [](TImageProc& p) { p.Resample(5, 17, rfLanczos3); }, "Resample 5x17 lanczos3",
       pf8p},
  };
  for (const TOpCase& c : ops) {
    TRaster img = Random24(13, 9, 3);
    ASSERT_TRUE(img.SetPixelFormat(c.start));
    img.AlphaChannel()->FillRect(0, 0, 4, 4, 100);  // an alpha channel must come back too
    const TRaster before = img;
    TImageProc proc(&img);
    proc.AttachRaster(&img);
    proc.SetUndoLimit(25);
    c.op(proc);
    ASSERT_EQ(proc.GetUndoCount(), 1) << c.name;
    if (c.caption) {
      EXPECT_EQ(proc.UndoCaptions(0), c.caption) << c.name;
    }
    EXPECT_EQ(proc.UndoPeekAt(0), usImage);
    proc.Undo();
    std::string why;
    EXPECT_TRUE(SamePixels(img, before, &why)) << c.name << ": " << why;
    ASSERT_TRUE(img.HasAlphaChannel()) << c.name;
    EXPECT_TRUE(SamePixels(*img.AlphaChannelOrNull(), *before.AlphaChannelOrNull())) << c.name;
  }
}

TEST(ImageProcUndo, LimitDropsOldestAndZeroSavesNothing) {
  TRaster img = Random24(4, 4);
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  int events = 0;
  proc.OnSaveUndo = [&](TUndoSource s) {
    ++events;
    EXPECT_EQ(s, usImage);
  };
  proc.SetUndoLimit(25);
  for (int i = 0; i < 26; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%d", i);
    proc.SaveUndoCaptioned(name);
  }
  EXPECT_EQ(proc.GetUndoCount(), 25);
  EXPECT_EQ(proc.UndoCaptions(0), "e25");
  EXPECT_EQ(proc.UndoCaptions(24), "e1");  // e0 was dropped
  EXPECT_EQ(proc.UndoCaptions(25), "");
  EXPECT_EQ(events, 26);

  TImageProc off(&img);
  off.AttachRaster(&img);
  int offEvents = 0;
  off.OnSaveUndo = [&](TUndoSource) { ++offEvents; };
  off.SetUndoLimit(0);
  off.SaveUndo();
  off.SaveUndoCaptioned("x");
  off.SaveRedo();
  off.Blur(1);
  off.Flip(fdVertical);
  EXPECT_EQ(off.GetUndoCount(), 0);
  EXPECT_EQ(off.GetRedoCount(), 0);
  EXPECT_EQ(offEvents, 0);

  // Lowering the limit later keeps what is there; the next save trims to it,
  // and a save that makes no entry never renames an old one.
  proc.SetUndoLimit(3);
  EXPECT_EQ(proc.GetUndoCount(), 25);
  proc.SaveUndoCaptioned("n");
  EXPECT_EQ(proc.GetUndoCount(), 3);
  EXPECT_EQ(proc.UndoCaptions(0), "n");
  proc.SetUndoLimit(0);
  proc.SaveUndoCaptioned("lost");
  EXPECT_EQ(proc.UndoCaptions(0), "n");
  proc.SetUndoLimit(-5);  // taken as 0
  proc.SaveUndo();
  EXPECT_EQ(proc.GetUndoCount(), 3);
}

TEST(ImageProcUndo, UndoLeavesEntryAndRestoresItAgain) {
  TRaster img = Random24(6, 5);
  const TRaster orig = img;
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  proc.Contrast(35);
  const TRaster changed = img;
  proc.Undo();
  EXPECT_TRUE(SamePixels(img, orig));
  EXPECT_EQ(proc.GetUndoCount(), 1);
  img = changed;
  proc.Undo();
  EXPECT_TRUE(SamePixels(img, orig));
  // Out of range and negative positions do nothing.
  img = changed;
  proc.UndoAt(1);
  proc.UndoAt(-1);
  proc.RedoAt(0);
  EXPECT_TRUE(SamePixels(img, changed));
}

TEST(ImageProcUndo, AutoRedoSavesTheCurrentImageFirst) {
  TRaster img = Random24(6, 5);
  const TRaster orig = img;
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  proc.Flip(fdHorizontal);
  const TRaster flipped = img;
  proc.Undo(true);
  ASSERT_EQ(proc.GetRedoCount(), 1);
  EXPECT_EQ(proc.RedoPeekAt(0), usImage);
  EXPECT_TRUE(SamePixels(img, orig));
  proc.Redo();
  EXPECT_TRUE(SamePixels(img, flipped));
  EXPECT_EQ(proc.GetRedoCount(), 1);
  proc.ClearRedo();
  EXPECT_FALSE(proc.GetCanRedo());
}

TEST(ImageProcUndo, ClearAndPeek) {
  TRaster img = Random24(4, 4);
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  proc.SetUndoLimit(10);
  for (const char* c : {"a", "b", "c", "d"}) proc.SaveUndoCaptioned(c);
  proc.SaveUndo(usSelection);  // nothing here keeps a selection: no entry
  EXPECT_EQ(proc.GetUndoCount(), 4);
  EXPECT_EQ(proc.UndoPeekAt(3), usImage);
  EXPECT_EQ(proc.UndoPeekAt(4), usUnknown);
  EXPECT_EQ(proc.UndoPeekAt(-1), usUnknown);
  proc.ClearUndoAt(1);  // "c"
  EXPECT_EQ(proc.UndoCaptions(0), "d");
  EXPECT_EQ(proc.UndoCaptions(1), "b");
  proc.ClearUndo();
  EXPECT_EQ(proc.UndoCaptions(0), "b");
  ASSERT_NE(proc.UndoEntryAt(0), nullptr);
  EXPECT_EQ(proc.UndoEntryAt(0)->fImage->UndoInfo, -1);
  EXPECT_EQ(proc.UndoEntryAt(2), nullptr);
  proc.ClearAllUndo();
  EXPECT_FALSE(proc.GetCanUndo());
  proc.ClearUndo();  // empty store: nothing
}

TEST(ImageProcUndo, TinyImageIsProcessedWithoutEntry) {
  TRaster img;
  img.Allocate(1, 1, pf24RGB);
  img.SetPixelRGB(0, 0, 0x306090);
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  int events = 0;
  proc.OnSaveUndo = [&](TUndoSource) { ++events; };
  proc.AdjustBrightnessContrastSaturation(0, 0, -100);
  EXPECT_EQ(img.GetPixelRGB(0, 0), 0x606060u);  // (0x30 + 0x60 + 0x90) div 3
  EXPECT_EQ(proc.GetUndoCount(), 0);
  EXPECT_EQ(events, 0);
  // The plain SaveUndo makes no entry for the size but still fires.
  proc.SaveUndo();
  EXPECT_EQ(proc.GetUndoCount(), 0);
  EXPECT_EQ(events, 1);
}

TEST(ImageProcUndo, LayerRuleRestoresIntoTheSavedLayerOrTheLastOne) {
  TImageView view;
  TRaster base = Random24(8, 6, 1);
  *view.Bitmap() = base;
  for (int i = 1; i < 6; ++i) {
    TRaster layer = Random24(8, 6, uint32_t(10 + i));
    view.LayersAdd(layer);
  }
  ASSERT_EQ(view.GetLayersCount(), 6);
  view.SetLayersCurrent(5);
  TImageProc proc(&view);
  proc.AttachImageView(&view);
  proc.SetUndoLimit(25);
  const TRaster layer5 = *view.Layers(5)->Bitmap;
  proc.Flip(fdVertical);
  ASSERT_EQ(proc.GetUndoCount(), 1);
  EXPECT_EQ(proc.UndoEntryAt(0)->fImage->UndoInfo, 5);

  // Another layer current: the entry still goes back into layer 5.
  view.SetLayersCurrent(1);
  const TRaster layer1 = *view.Layers(1)->Bitmap;
  proc.Undo();
  EXPECT_TRUE(SamePixels(*view.Layers(5)->Bitmap, layer5));
  EXPECT_TRUE(SamePixels(*view.Layers(1)->Bitmap, layer1));

  // The stack shrinks to three: the entry lands in layer 2.
  view.LayersRemove(5);
  view.LayersRemove(4);
  view.LayersRemove(3);
  ASSERT_EQ(view.GetLayersCount(), 3);
  proc.Undo();
  EXPECT_TRUE(SamePixels(*view.Layers(2)->Bitmap, layer5));

  // An entry saved without a view restores into the attached raster.
  TRaster loose = Random24(5, 5, 99);
  const TRaster looseOrig = loose;
  TImageProc plain(&loose);
  plain.AttachRaster(&loose);
  plain.Flip(fdHorizontal);
  plain.Undo();
  EXPECT_TRUE(SamePixels(loose, looseOrig));
}

TEST(ImageProcFrame, ProgressFiguresThenFinish) {
  TRaster img = Random24(5, 7);
  TImageProc proc;
  proc.AttachRaster(&img);
  std::vector<int> seen;
  int finishedAfter = -1;
  proc.OnProgress = [&](int p) { seen.push_back(p); };
  proc.OnFinishWork = [&] { finishedAfter = int(seen.size()); };
  proc.ConvertToBWThreshold(-1);
  // (y + 1) * (100 / 7.5) truncated, then 100 from the finish.
  EXPECT_EQ(seen, (std::vector<int>{13, 26, 40, 53, 66, 80, 93, 100}));
  EXPECT_EQ(finishedAfter, 8);

  // Contrast on two rows: 66, then 133 which is held at 100.
  TRaster two = Random24(5, 2);
  proc.AttachRaster(&two);
  seen.clear();
  proc.Contrast(10);
  EXPECT_EQ(seen, (std::vector<int>{66, 100, 100}));
  for (int p : seen) EXPECT_LE(p, 100);
}

TEST(ImageProcFrame, SelectionFrameSnapshotsBeforeConversion) {
  // Blur allows pf8g and pf24RGB; a pf1g image is converted to pf8g by the
  // pre-check, after the snapshot: undo gives back the 1-bit image.
  TRaster img = Random24(9, 9);
  ASSERT_TRUE(img.SetPixelFormat(pf1g));
  const TRaster orig = img;
  TImageProc proc(&img);
  proc.AttachRaster(&img);
  proc.Blur(1);
  EXPECT_EQ(img.PixelFormat(), pf8g);
  proc.Undo();
  EXPECT_TRUE(SamePixels(img, orig));
  // The direct frame converts first: the entry holds the converted image.
  proc.ClearAllUndo();
  proc.ConvertTo(4, dmThreshold);  // pf1g -> pf24RGB by the pre-check
  ASSERT_EQ(proc.GetUndoCount(), 1);
  EXPECT_EQ(proc.UndoEntryAt(0)->fImage->PixelFormat(), pf24RGB);
}

TEST(ImageProcFrame, BackgroundComesFromTheView) {
  TImageProc proc;
  proc.fBackground = 0x123456;
  EXPECT_EQ(proc.GetBackground(), 0x123456u);
  TImageView view;
  view.Background = 0xABCDEF;
  proc.AttachImageView(&view);
  EXPECT_EQ(proc.GetBackground(), 0xABCDEFu);
  EXPECT_EQ(proc.Raster(), view.Bitmap());
}

}  // namespace
