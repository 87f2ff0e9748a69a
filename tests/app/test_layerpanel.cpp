// The layer panel: the list, its three controls and the layer commands.
#include "app_fixture.h"

// An entry's position is the number of its blend operation: "Overlay" is entry 14, and
// SetLayerMode(14) gives blOverlay. Reordering the texts would therefore attach them to the wrong
// operations.
TEST(LayerPanel, BlendModeListHasTheThirtyEightTexts) {
  const char* texts[] = {"Normal",
                         "Add (Additive)",
                         "Sub (Difference)",
                         "Div",
                         "Mul",
                         "OR",
                         "AND",
                         "XOR",
                         "MAX (Lighten)",
                         "MIN (Darken)",
                         "Average",
                         "Screen",
                         "Negation",
                         "Exclusion",
                         "Overlay",
                         "HardLight",
                         "SoftLight",
                         "XFader",
                         "ColorEdge",
                         "ColorBurn",
                         "InverseColorDodge",
                         "InverseColorBurn",
                         "SoftDodge",
                         "SoftBurn",
                         "Reflect",
                         "Glow",
                         "Freeze",
                         "Eat",
                         "Subtractive",
                         "Interpolation",
                         "Stamp",
                         "Red",
                         "Green",
                         "Blue",
                         "Hue",
                         "Saturation",
                         "Color",
                         "Luminosity"};
  // Declared before the form that is built on it, so it is destroyed after the form.
  THeadlessPlatform w;
  TForm1 f(w, TFormOptions{false, {}});
  // Fatal, so that the loop never indexes past a shorter list.
  ASSERT_EQ(f.LayerModeCombo.Items.size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(f.LayerModeCombo.Items[i], texts[i]) << i;
}

// Each test starts with one unconverted 40 x 30 photo, so Count() is 1 until a test adds layers or
// converts.
class LayerPanelTest : public AppTest {
 protected:
  void SetUp() override { OpenPhoto(Photo(40, 30)); }
  int Count() { return Form().View().GetLayersCount(); }
};

TEST_F(LayerPanelTest, ListFollowsTheStackAndSelectSetsTheControls) {
  TForm1& f = Form();
  f.StartConversion();
  ASSERT_EQ(f.LayerList.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(f.LayerList[i].Caption, "Layer " + std::to_string(i));
    // Exactly one row is selected after a conversion, the one for the view's current layer.
    EXPECT_EQ(f.LayerList[i].Selected, i == f.View().LayersCurrent());
  }
  f.LayerSelect(5);
  EXPECT_EQ(f.View().LayersCurrent(), 5);
  // Layer 5 comes out of the conversion at 128 and hidden, because the first look shows only
  // layers 0 to 2. The controls must pick up both from the layer.
  EXPECT_EQ(f.LayerOpacityBar.Position, 128);
  EXPECT_EQ(f.LayerOpacityLabel.Caption, "Layer Opacity : 128");
  EXPECT_FALSE(f.LayerVisibleCheck.Checked);
  EXPECT_EQ(f.LayerModeCombo.ItemIndex, int(blMIN));
  EXPECT_TRUE(f.LayerList[5].Selected);
  EXPECT_FALSE(f.LayerList[2].Selected);

  f.SetLayerOpacity(40);
  EXPECT_EQ(Layer(5).Transparency, 40);
  EXPECT_EQ(f.LayerOpacityLabel.Caption, "Layer Opacity : 40");
  f.SetLayerVisible(true);
  EXPECT_TRUE(Layer(5).Visible);
  f.SetLayerMode(14);
  EXPECT_EQ(Layer(5).Operation, blOverlay);
  // The combo has entries 0 to 37, so 38 is one past the end and the layer keeps its operation.
  f.SetLayerMode(38);  // not offered
  EXPECT_EQ(Layer(5).Operation, blOverlay);
  f.LayerSelect(0);
  EXPECT_EQ(f.LayerOpacityLabel.Caption, "Layer Opacity : 255");
  EXPECT_TRUE(f.LayerVisibleCheck.Checked);
  EXPECT_EQ(f.LayerModeCombo.ItemIndex, 0);
  // With seven layers the last index is 6. The call is ignored and layer 0 stays current.
  f.LayerSelect(7);  // out of range
  EXPECT_EQ(f.View().LayersCurrent(), 0);
}

TEST_F(LayerPanelTest, AddBlankImportCopyAndExport) {
  TForm1& f = Form();
  f.LayerAddBlank();
  ASSERT_EQ(Count(), 2);
  EXPECT_EQ(f.View().LayersCurrent(), 1);
  // A reference to the layer's own bitmap, not a copy, so it is read here, before more layers are
  // added.
  const TRaster& blank = *Layer(1).Bitmap;
  EXPECT_EQ(blank.Width(), 40);
  EXPECT_EQ(blank.Height(), 30);
  EXPECT_EQ(blank.PixelFormat(), pf24RGB);
  EXPECT_EQ(blank.GetPixelRGB(3, 4), 0xFFFFFFu);
  ASSERT_TRUE(blank.HasAlphaChannel());
  // The blank layer is white but has alpha 0, so it covers nothing. Row 29, column 39 is the last
  // pixel of the 40 x 30 mask.
  EXPECT_EQ(blank.AlphaChannelOrNull()->ScanLine(29)[39], 0);
  EXPECT_FALSE(Layer(1).Locked);
  EXPECT_EQ(Layer(1).Transparency, 255);

  TRaster other;
  MakeTestPhoto(other, 20, 10, 3);
  WriteImage(other, fDir.File("other.bmp"));
  f.LayerImportFile(fDir.File("other.bmp"));
  ASSERT_EQ(Count(), 3);
  EXPECT_EQ(f.View().LayersCurrent(), 2);
  // The import keeps its own 20 x 10 size and is not stretched to the photo's 40 x 30.
  EXPECT_SAME_PIXELS(*Layer(2).Bitmap, other);
  EXPECT_TRUE(Layer(2).Cropped);
  EXPECT_TRUE(Layer(2).Selectable);
  EXPECT_FALSE(Layer(2).Locked);
  EXPECT_EQ(f.LayerList.size(), 3u);
  // Back at 0, so whatever busy state the import entered was also left.
  EXPECT_EQ(fWin.BusyDepth, 0);

  f.LayerCopy();
  ASSERT_EQ(Count(), 4);
  EXPECT_SAME_PIXELS(*Layer(3).Bitmap, other);

  // The headless platform answers the save dialog with this path, so it must be set before the
  // export.
  fWin.NextSavePath = fDir.File("layer.png");
  f.LayerExport();
  TRaster back;
  ASSERT_TRUE(ReadImage(back, fDir.File("layer.png")));
  // PNG is lossless, so the exported layer can be compared pixel for pixel.
  EXPECT_SAME_PIXELS(back, other);

  fWin.NextOpenPath.clear();
  f.LayerImport();  // cancelled
  EXPECT_EQ(Count(), 4);
}

TEST_F(LayerPanelTest, DeleteMoveMergeAndFlatten) {
  TForm1& f = Form();
  f.StartConversion();
  f.LayerSelect(0);
  f.LayerDelete();  // layer 0 cannot go
  EXPECT_EQ(Count(), 7);
  f.LayerSelect(3);
  f.LayerDelete();
  EXPECT_EQ(Count(), 6);
  EXPECT_EQ(f.LayerList.size(), 6u);

  // A layer's index changes when it moves, so the GUID shows that the same layer arrived at the
  // new place.
  const TLayerGUID guid = Layer(2).GUID;
  f.LayerSelect(2);
  // Down in the list means up in the stack: the index rises from 2 to 3, and the moved layer stays
  // current.
  f.LayerMoveDown();
  EXPECT_EQ(f.View().LayersCurrent(), 3);
  EXPECT_EQ(Layer(3).GUID, guid);
  f.LayerMoveUp();
  EXPECT_EQ(f.View().LayersCurrent(), 2);
  EXPECT_EQ(Layer(2).GUID, guid);
  // Six layers are left, so 5 is the top index and there is nowhere further to go.
  f.LayerSelect(5);
  f.LayerMoveDown();  // already on top
  EXPECT_EQ(f.View().LayersCurrent(), 5);

  f.SetLayerSelection({4});
  f.LayerMergeSelected();  // one selected: nothing
  EXPECT_EQ(Count(), 6);
  // The merged layers need not be neighbours. Three become one, so 6 - 3 + 1 leaves 4.
  f.SetLayerSelection({1, 4, 5});
  f.LayerMergeSelected();
  EXPECT_EQ(Count(), 4);
  EXPECT_EQ(f.LayerList.size(), 4u);

  f.LayerFlatten();
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Layer(0).Bitmap->PixelFormat(), pf24RGB);
  EXPECT_EQ(f.LayerList.size(), 1u);
}
