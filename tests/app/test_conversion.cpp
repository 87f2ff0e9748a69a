// The conversion into seven layers, the outline window, the styles and the
// opacity slider.
#include <algorithm>
#include <iterator>
#include <vector>

#include "app/styles.h"
#include "app_fixture.h"

namespace {

// One row of the conversion recipe. Running ops on a copy of the base picture must give the
// layer's exact pixels, so the test doesn't depend on how the conversion builds them.
struct TExpectedLayer {
  const char* what;
  std::function<void(TImageProc&, int)> ops;  // (proc, outline window)
  TRenderOperation operation;                 // before the style runs
  int transparency;
};

// The row number is the layer number: kRecipes[i] is compared with Layer(i), so the order of the
// rows matters.
const TExpectedLayer kRecipes[7] = {
    {"photo", [](TImageProc&, int) {}, blNormal, 255},
    {"threshold", [](TImageProc& p, int) { p.ConvertToBWThreshold(-1); }, blNormal, 255},
    {"outline",
     [](TImageProc& p, int w) {
       // This is the only recipe that reads the window argument, so it is where the test sees
       // whether the outline slider reached the conversion.
       p.ConvertToBWLocalThreshold(w, tmMean, 4);
       p.RemoveNoise(10, false);
       // Thresholding leaves few colours, but layer 2 is expected as pf24RGB, unlike layer 1,
       // which stays pf1g.
       p.ConvertTo24Bit();
     },
     blMIN, 255},
    {"photo copy", [](TImageProc&, int) {}, blMIN, 255},
    {"grey", [](TImageProc& p, int) { p.AdjustBrightnessContrastSaturation(0, 0, -100); }, blMIN,
     255},
    {"shading",
     [](TImageProc& p, int) {
       p.Contrast(35.0);
       p.Blur(3.0);
     },
     blMIN, 128},
    {"posterised",
     [](TImageProc& p, int) {
       p.Blur(2.0);
       p.ConvertTo(4, dmOrdered);
     },
     blMIN, 255},
};

// The thirteen looks, row by row as the style combo lists them.
struct TExpectedLook {
  // Layers 0 and 1 have no field here because every look is expected to leave them visible, normal
  // and opaque.
  const char* name;
  TRenderOperation layer2;   // layer 2's blend operation
  std::vector<int> visible;  // the visible ones among layers 2..6
  int layer, value;          // the transparency the look sets; layer -1: none, slider hidden
  int revert;                // the slider position Revert sets first; -1: left where it is
};

// The row number is the style index used by kStyles, the combo and SelectStyle. From row 3 on,
// rows come in pairs, an odd blMIN row and then an even blNormal one with the same layer and
// value: rows 7 and 8 both set layer 3 to 100.
const TExpectedLook kExpectedLooks[] = {
    {"Original Grimtone Style", blMIN, {2}, -1, 0, -1},
    {"Outline Only", blNormal, {2}, -1, 0, -1},
    {"Shading Only", blMIN, {}, -1, 0, -1},
    {"Cartoon Colours", blMIN, {2, 6}, 6, 255, 255},
    {"Cartoon Outline", blNormal, {2, 6}, 6, 255, 100},
    {"Photo Greyscale", blMIN, {2, 4}, 4, 255, 90},
    {"Greyscale Outline", blNormal, {2, 4}, 4, 255, 255},
    {"Pale Colour Wash", blMIN, {2, 3}, 3, 100, -1},
    {"Pale Wash Outline", blNormal, {2, 3}, 3, 100, -1},
    {"Vivid Airbrush", blMIN, {2, 5}, 5, 128, -1},
    {"Airbrush Outline", blNormal, {2, 5}, 5, 128, -1},
    {"Photo Overlay", blMIN, {2, 3}, 3, 255, -1},
    {"Photo Outline", blNormal, {2, 3}, 3, 255, -1},
};
constexpr int kExpectedLookCount = int(std::size(kExpectedLooks));

}  // namespace

// The bool parameter is the auto enhance setting, so the whole layer check runs once with it and
// once without.
class ConversionLayers : public AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConversionLayers, SevenLayersFromLayerZero) {
  const bool enhance = GetParam();
  TRaster photo;
  MakeTestPhoto(photo, 120, 80, 7);
  WriteImage(photo, fDir.File("p.bmp"));
  OpenPhoto(fDir.File("p.bmp"));
  TForm1& f = Form();
  ASSERT_EQ(f.OutlineTrackBar.Position, 2);  // 120 div 55
  // This has to come after OpenPhoto, because opening sets the slider from the picture size. The 7
  // differs from the 2 opening gave, so the recipe below matches the value set here.
  f.SetOutlineWindow(7);                     // the window reaches the outline layer
  f.SetAutoEnhance(enhance);
  f.StartConversion();

  ASSERT_EQ(f.View().GetLayersCount(), 7);
  // With enhancing on, all seven layers start from the enhanced picture. That includes layer 0,
  // whose recipe does nothing and so must equal the base itself.
  TRaster base = enhance ? Derived(photo, [](TImageProc& p) { p.AutoEnhance(0.35, 80); }) : photo;
  if (enhance) {
    // If enhancing left this photo as it was, the "On" run would compare against the same base as
    // "Off" and prove nothing.
    std::string why;
    EXPECT_FALSE(qbtest::SamePixels(base, photo, &why)) << "enhancing changed nothing";
  }
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(std::string("layer ") + std::to_string(i) + " " + kRecipes[i].what);
    // Each recipe starts again from the base, never from the layer before it. The 7 must match the
    // window set above.
    TRaster expected = Derived(base, [&](TImageProc& p) { kRecipes[i].ops(p, 7); });
    EXPECT_SAME_PIXELS(*Layer(i).Bitmap, expected);
    EXPECT_EQ(Layer(i).Transparency, kRecipes[i].transparency);
    EXPECT_EQ(Layer(i).PosX, 0);
    EXPECT_EQ(Layer(i).PosY, 0);
    // Layer 2's operation belongs to the style that runs last, so it is checked separately after
    // the loop.
    if (i != 2) {
      EXPECT_EQ(Layer(i).Operation, kRecipes[i].operation);
    }
  }
  EXPECT_EQ(Layer(1).Bitmap->PixelFormat(), pf1g);
  EXPECT_EQ(Layer(2).Bitmap->PixelFormat(), pf24RGB);
  // The style run at the end: "Original Grimtone Style".
  EXPECT_EQ(Layer(2).Operation, blMIN);
  EXPECT_EQ(f.View().LayersCurrent(), 2);
  // Layers 0 and 1 are visible in every look and layer 2 is the only one the first look adds,
  // which gives i <= 2.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Layer(i).Visible, i <= 2) << i;
  ASSERT_EQ(f.LayerList.size(), 7u);
  EXPECT_EQ(f.LayerList[6].Caption, "Layer 6");
  EXPECT_TRUE(f.LayerList[2].Selected);
  // Every step was undoable, within the limit.
  EXPECT_GT(f.Proc().GetUndoCount(), 0);
  EXPECT_LE(f.Proc().GetUndoCount(), 25);
}

INSTANTIATE_TEST_SUITE_P(AutoEnhance, ConversionLayers, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "On" : "Off"; });

// Integer division decides the steps: 54 div 55 is 0, 5499 div 55 is 99, 5500 div 55 is 100, and
// 9000 div 55 is 163, clamped to 100. Tall and wide sizes are mixed to show that the larger side
// counts. The same form opens every photo, so each opening must also replace the previous
// position.
TEST_F(AppTest, OutlineWindowIsLargerSideDiv55Clamped) {
  struct {
    int w, h, window;
  } cases[] = {
      {54, 20, 0},   {20, 54, 0},    {55, 10, 1},    {10, 110, 2},
      {5499, 1, 99}, {5500, 1, 100}, {1, 9000, 100},
  };
  for (const auto& c : cases) {
    OpenPhoto(Photo(c.w, c.h, "o.bmp"));
    EXPECT_EQ(Form().OutlineTrackBar.Position, c.window) << c.w << "x" << c.h;
  }
  Form().SetOutlineWindow(-5);
  EXPECT_EQ(Form().OutlineTrackBar.Position, 0);
}

TEST_F(AppTest, OutlineWindowOfASixThousandPixelPhoto) {
  TRaster big;
  ASSERT_TRUE(big.Allocate(6000, 4000, pf24RGB));
  big.Fill(0x405060);
  WriteImage(big, fDir.File("big.bmp"));
  // The picture takes about 72 MB at three bytes a pixel, so this copy is released before the form
  // loads its own.
  big.FreeImage();
  OpenPhoto(fDir.File("big.bmp"));
  // 6000 div 55 is 109, held at the slider's upper end.
  EXPECT_EQ(Form().OutlineTrackBar.Position, 100);
  EXPECT_LT(Form().View().Zoom(), 100);  // larger than the view: fitted
}

// 50 div 55 is 0, so the outline layer is made with window 0, and the conversion must still finish
// with all its layers.
TEST_F(AppTest, SmallPhotoConvertsWithWindowZero) {
  OpenPhoto(Photo(50, 30));
  ASSERT_EQ(Form().OutlineTrackBar.Position, 0);
  Form().StartConversion();
  EXPECT_EQ(Form().View().GetLayersCount(), 7);
  EXPECT_EQ(Form().State(), fsConverted);
}

// ---- styles --------------------------------------------------------------------

TEST(StyleTable, NamesAndLookup) {
  // A fatal check, because the loop indexes both tables with the same i and unequal lengths would
  // read past one of them.
  ASSERT_EQ(kStyleCount, kExpectedLookCount);
  for (int i = 0; i < kStyleCount; ++i) {
    const char* name = kExpectedLooks[i].name;
    EXPECT_EQ(kStyles[i].Index, i);
    EXPECT_STREQ(kStyles[i].Name, name);
    EXPECT_EQ(FindStyle(name), i);
    // A style can also be looked up by its index written as text, so "9" finds the same row as its
    // name.
    EXPECT_EQ(FindStyle(std::to_string(i)), i);
    // The pairs differ only in layer 2's operation.
    if (i >= 3 && i % 2 == 0) {
      // Reached for i = 4, 6, 8, 10 and 12, each compared with the row before it. Rows 0 to 2 have
      // no partner.
      EXPECT_EQ(kStyles[i].Layer2Operation, blNormal);
      EXPECT_EQ(kStyles[i - 1].Layer2Operation, blMIN);
      EXPECT_EQ(kStyles[i].TransparencyLayer, kStyles[i - 1].TransparencyLayer);
      EXPECT_EQ(kStyles[i].TransparencyValue, kStyles[i - 1].TransparencyValue);
    }
  }
  EXPECT_EQ(FindStyle("cartoon colours"), 3);
  // A number must be in range ("13" is one past the last row) and used up whole ("1x" fails), and
  // the start of a name is not enough.
  for (const char* bad : {"", "13", "-1", "Cartoon", "99", "1x"})
    EXPECT_EQ(FindStyle(bad), -1) << bad;
}

class StyleTest : public AppTest {
 protected:
  void SetUp() override {
    OpenPhoto(Photo(60, 40));
    Form().StartConversion();
    // A fatal failure in SetUp keeps the test body from running, so no test indexes layers that
    // were not made.
    ASSERT_EQ(Form().View().GetLayersCount(), 7);
  }
  std::vector<int> Transparencies() {
    std::vector<int> t;
    for (int i = 0; i < 7; ++i) t.push_back(Layer(i).Transparency);
    return t;
  }
};

// The looks run one after another on the same stack without a reset, so each must also clear what
// the one before it showed, hid or set.
TEST_F(StyleTest, EveryStyleSetsVisibilityLayerTwoAndSlider) {
  ASSERT_EQ(int(Form().StyleCombo.Items.size()), kExpectedLookCount);
  for (int index = 0; index < kExpectedLookCount; ++index) {
    const TExpectedLook& e = kExpectedLooks[index];
    SCOPED_TRACE(e.name);
    Form().SelectStyle(index);
    EXPECT_EQ(Form().StyleCombo.Text(), e.name);
    EXPECT_EQ(Layer(2).Operation, e.layer2);
    // The panel's controls follow the layer left current.
    EXPECT_EQ(Form().LayerModeCombo.ItemIndex, int(Form().View().CurrentLayer()->Operation));
    for (int i = 2; i <= 6; ++i) {
      const bool visible = std::find(e.visible.begin(), e.visible.end(), i) != e.visible.end();
      EXPECT_EQ(Layer(i).Visible, visible) << "layer " << i;
    }
    for (int i = 0; i <= 1; ++i) {
      EXPECT_TRUE(Layer(i).Visible);
      EXPECT_EQ(Layer(i).Operation, blNormal);
      EXPECT_EQ(Layer(i).Transparency, 255);
    }
    const bool slider = e.layer >= 0;
    EXPECT_EQ(Form().OpacityTrackBar.Visible, slider);
    EXPECT_EQ(Form().OpacityLabel.Visible, slider);
    if (slider) {
      EXPECT_EQ(Form().OpacityTrackBar.Position, e.value);
      EXPECT_EQ(Layer(e.layer).Transparency, e.value);
    } else {
      EXPECT_EQ(Form().View().LayersCurrent(), 2);
    }
  }
}

// 17 is no look's revert position, so a slider left alone can be told from one that was set.
// "Cartoon Outline" goes from 17 to 100, while "Pale Colour Wash" stays at 17.
TEST_F(AppTest, RevertPutsTheSliderWhereTheLookSays) {
  for (int index = 0; index < kExpectedLookCount; ++index) {
    const TExpectedLook& e = kExpectedLooks[index];
    SCOPED_TRACE(e.name);
    OpenPhoto(Photo(30, 20));
    Form().SelectStyle(index);
    Form().StartConversion();
    Form().SetOpacityPosition(17);
    Form().Revert();
    EXPECT_EQ(Form().OpacityTrackBar.Position, e.revert >= 0 ? e.revert : 17);
  }
}

TEST_F(StyleTest, CopyDrawsEveryLookAsTheViewDrawsItselfOverWhite) {
  TForm1& f = Form();
  f.SetOpacityPosition(90);  // kept by the looks without a slider
  for (int index = 0; index < kExpectedLookCount; ++index) {
    SCOPED_TRACE(kExpectedLooks[index].name);
    f.SelectStyle(index);
    // Set before LayersDrawTo, so that the expected picture is drawn over white, as the copy must
    // be.
    f.View().Background = 0xFFFFFF;
    TRaster expected;
    f.View().LayersDrawTo(expected);
    f.Copy();
    EXPECT_SAME_PIXELS(fWin.Clipboard, expected);
  }
}

TEST_F(StyleTest, ShadingOnlyLeavesLayersZeroAndOne) {
  Form().SelectStyle(2);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Layer(i).Visible, i < 2) << i;
  EXPECT_FALSE(Form().OpacityTrackBar.Visible);
  EXPECT_FALSE(Form().OpacityLabel.Visible);
}

TEST_F(StyleTest, VividAirbrushAfterPaleColourWashMovesTheSlider) {
  Form().SelectStyle(FindStyle("Pale Colour Wash"));
  EXPECT_EQ(Form().OpacityTrackBar.Position, 100);
  // Moving the slider from 255 to 100 runs the opacity command, which writes to layers 3 to 6 and
  // not just to the look's own layer 3.
  EXPECT_EQ(Transparencies(), (std::vector<int>{255, 255, 255, 100, 100, 100, 100}));
  Form().SelectStyle(FindStyle("Vivid Airbrush"));
  EXPECT_EQ(Form().OpacityTrackBar.Position, 128);
  EXPECT_EQ(Transparencies(), (std::vector<int>{255, 255, 255, 128, 128, 128, 128}));
  EXPECT_EQ(Form().View().LayersCurrent(), 6);  // the opacity command leaves layer 6 current
}

TEST_F(StyleTest, StyleWithTheSlidersValueTouchesOnlyItsLayer) {
  // After the conversion the slider is at 255 and layer 5 at 128.
  Layer(3).Transparency = 7;
  Form().SelectStyle(FindStyle("Photo Overlay"));  // layer 3 = 255, slider already 255
  // The slider doesn't move, so the opacity command doesn't run: layer 3 goes from 7 to 255 and
  // layer 5 keeps the 128 of its recipe.
  EXPECT_EQ(Transparencies(), (std::vector<int>{255, 255, 255, 255, 255, 128, 255}));
  EXPECT_EQ(Form().View().LayersCurrent(), 3);
}

TEST_F(StyleTest, SliderRunsTheOpacityCommandOnlyOnChange) {
  Form().SetOpacityPosition(60);
  EXPECT_EQ(Transparencies(), (std::vector<int>{255, 255, 255, 60, 60, 60, 60}));
  // A marker value: a second run of the command would overwrite it with 60.
  Layer(4).Transparency = 1;
  Form().SetOpacityPosition(60);  // same position: nothing runs
  EXPECT_EQ(Layer(4).Transparency, 1);
  Form().SetOpacityPosition(999);  // clamped to the range
  EXPECT_EQ(Form().OpacityTrackBar.Position, 255);
  EXPECT_EQ(Transparencies(), (std::vector<int>{255, 255, 255, 255, 255, 255, 255}));
}

TEST_F(AppTest, StyleBeforeAnyConversionChangesNothing) {
  OpenPhoto(Photo());
  TForm1& f = Form();
  // Style 9 sets layer 5 to 128. With a single layer only the combo takes the choice, and the
  // slider stays at 255 and hidden.
  f.SelectStyle(9);
  EXPECT_EQ(f.StyleCombo.ItemIndex, 9);
  EXPECT_EQ(f.View().GetLayersCount(), 1);
  EXPECT_EQ(Layer(0).Transparency, 255);
  EXPECT_TRUE(Layer(0).Visible);
  EXPECT_EQ(f.OpacityTrackBar.Position, 255);
  EXPECT_FALSE(f.OpacityTrackBar.Visible);
  f.SetOpacityPosition(10);  // the opacity command needs two layers too
  EXPECT_EQ(Layer(0).Transparency, 255);
  // The conversion applies the chosen style at its end.
  f.StartConversion();
  EXPECT_TRUE(Layer(5).Visible);
  EXPECT_EQ(f.OpacityTrackBar.Position, 128);
}

TEST_F(AppTest, StyleOnAShortStackSkipsMissingLayers) {
  OpenPhoto(Photo());
  Form().Paste();  // two layers
  // Style 7 wants layer 3 at 100, which a stack of two doesn't have. The slider still moves to
  // 100, unlike on a single layer, and layer 1 keeps its own opacity.
  Form().SelectStyle(7);
  EXPECT_EQ(Form().View().GetLayersCount(), 2);
  EXPECT_EQ(Layer(1).Transparency, 255);
  EXPECT_TRUE(Layer(1).Visible);
  EXPECT_EQ(Form().OpacityTrackBar.Position, 100);
}

TEST_F(AppTest, SamplePhotoMainJob) {
  TForm1& f = Form();
  ASSERT_TRUE(f.OpenFile(SamplePhoto())) << f.LastError();
  EXPECT_EQ(f.View().Bitmap()->Width(), 512);
  // 512 div 55 is 9.
  EXPECT_EQ(f.OutlineTrackBar.Position, 9);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest of
  // the status text open.
  EXPECT_EQ(f.StatusText.rfind("astronaut.jpg : 512 x 512 pixels : ", 0), 0u) << f.StatusText;
  f.StartConversion();
  f.SelectStyle(FindStyle("Cartoon Colours"));
  ASSERT_TRUE(f.SaveFile(fDir.File("out.jpg"))) << f.LastError();
  TRaster back;
  ASSERT_TRUE(ReadImage(back, fDir.File("out.jpg")));
  // JPEG is lossy, so the file read back is checked for size and colour, not for exact pixels.
  EXPECT_EQ(back.Width(), 512);
  EXPECT_EQ(back.Height(), 512);
  EXPECT_FALSE(back.IsGrayScale());
  EXPECT_TRUE(fWin.Errors.empty());
}
