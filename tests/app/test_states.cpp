// The window's control states through Start, Image loaded, Converting,
// Converted and After Revert; the status text and the zoom commands.
#include <optional>

#include "app_fixture.h"

namespace {

// One column of the control-state table. Opacity: 'H' hidden (and
// disabled), 'D' disabled, 'E' enabled (shown as the style says).
struct TExpectedState {
  const char* name;
  bool viewButtons;                  // Save, Print, Copy, In, Out, 100%, Fit
  std::optional<bool> startEnabled;  // unset: not looked at (Converting)
  const char* startCaption;
  bool revert;
  bool autoEnhance;
  bool styleCombo;
  // A single letter because the slider and its label have three cases to check, not two.
  char opacity;
  bool progressPanel;
};

constexpr TExpectedState kStart{"Start", false, false, "Start Conversion", false, false,
                                false,   'H',   false};
constexpr TExpectedState kLoaded{"Image loaded", true, true, "Start Conversion", false, true,
                                 false,          'D',  false};
constexpr TExpectedState kConverting{"Converting", true, true, "Converting ...", false, true,
                                     false,        'D',  true};
// The one state in which Revert, the style list and the slider are enabled; Start Conversion and
// Auto Enhance stay off until the picture is reverted or another is opened.
constexpr TExpectedState kConverted{"Converted", true, false, "Conversion Done", true, false,
                                    true,        'E',  false};
// Apart from the name, the same values as kLoaded: after Revert the controls offer what they did
// when the photo was first opened.
constexpr TExpectedState kReverted{"After Revert", true, true, "Start Conversion", false, true,
                                   false,          'D',  false};

// Checks the controls against one column. The state's name is put in the trace, and the button
// checks add the caption, so a failure tells which state and which control it belongs to.
void ExpectControls(const TForm1& f, const TExpectedState& e) {
  SCOPED_TRACE(e.name);
  for (const TControlState* c : {&f.SaveButton, &f.PrintButton, &f.CopyButton, &f.ZoomInButton,
                                 &f.ZoomOutButton, &f.Zoom100Button, &f.FitButton})
    EXPECT_EQ(c->Enabled, e.viewButtons) << c->Caption;
  EXPECT_TRUE(f.OpenButton.Enabled);
  if (e.startEnabled) {
    EXPECT_EQ(f.StartButton.Enabled, *e.startEnabled);
  }
  EXPECT_EQ(f.StartButton.Caption, e.startCaption);
  EXPECT_EQ(f.RevertButton.Enabled, e.revert);
  EXPECT_EQ(f.AutoEnhanceCheck.Enabled, e.autoEnhance);
  EXPECT_EQ(f.StyleCombo.Enabled, e.styleCombo);
  switch (e.opacity) {
    case 'H':
      EXPECT_FALSE(f.OpacityLabel.Visible);
      EXPECT_FALSE(f.OpacityTrackBar.Visible);
      break;
    case 'D':
      EXPECT_FALSE(f.OpacityLabel.Enabled);
      EXPECT_FALSE(f.OpacityTrackBar.Enabled);
      break;
    // Visibility is left out here because it depends on the style: with style 0 the slider is
    // enabled but hidden.
    default:
      EXPECT_TRUE(f.OpacityLabel.Enabled);
      EXPECT_TRUE(f.OpacityTrackBar.Enabled);
  }
  EXPECT_EQ(f.OpacityLabel.Caption, "Opacity :");
  EXPECT_EQ(f.ProgressPanel.Visible, e.progressPanel);
}

}  // namespace

TEST_F(AppTest, ControlStatesThroughTheMainRoad) {
  std::string path = Photo();
  TForm1& f = Form();
  ExpectControls(f, kStart);
  for (const TControlState* c : {&f.OpenButton, &f.SaveButton, &f.RevertButton, &f.StartButton})
    EXPECT_FALSE(c->Hint.empty()) << c->Caption;
  EXPECT_EQ(f.FitButton.Hint, "Fit to Window");

  OpenPhoto(path);
  EXPECT_EQ(f.State(), fsImageLoaded);
  ExpectControls(f, kLoaded);
  EXPECT_TRUE(f.View().Enabled);
  EXPECT_EQ(f.View().ScrollBars, ssBoth);
  EXPECT_EQ(f.View().BackgroundStyle, iebsSoftShadow);
  EXPECT_FALSE(f.ProgressBar.Visible);
  EXPECT_EQ(f.ProgressBar.Position, 0);

  // Look at the controls from inside the conversion.
  int looks = 0;
  // The conversion runs inside StartConversion, so this callback is the way to see the Converting
  // state. It checks at the first step and then just counts. It refers to locals of this test, so
  // it is cleared once the conversion returns.
  fWin.OnProgressStep = [&](int) {
    if (looks++ == 0) {
      EXPECT_EQ(f.State(), fsConverting);
      ExpectControls(f, kConverting);
      EXPECT_TRUE(f.ProgressBar.Visible);
    }
  };
  // The size is set before the conversion, since the progress panel's place is worked out from it.
  f.SetClientSize(800, 600);
  f.StartConversion();
  fWin.OnProgressStep = nullptr;
  // Without this, a conversion that reported no steps would skip the checks in the callback and
  // still pass.
  EXPECT_GT(looks, 0);
  // With a client area of 800 x 600 this is left 235 and top 291.
  EXPECT_EQ(f.ProgressPanel.Left, (800 - 330) / 2);
  EXPECT_EQ(f.ProgressPanel.Top, (600 - 18) / 2);
  EXPECT_EQ(f.State(), fsConverted);
  ExpectControls(f, kConverted);
  EXPECT_FALSE(f.ProgressBar.Visible);
  EXPECT_EQ(f.ProgressBar.Position, 0);
  // The bar itself is back at 0 by now, so the end of the run is read from the last figure the
  // window was given.
  EXPECT_EQ(fWin.LastProgress, 100);
  // Style 0 hides the slider.
  EXPECT_FALSE(f.OpacityTrackBar.Visible);
  f.SelectStyle(3);
  EXPECT_TRUE(f.OpacityTrackBar.Visible);
  EXPECT_TRUE(f.OpacityLabel.Visible);

  f.Revert();
  EXPECT_EQ(f.State(), fsAfterRevert);
  ExpectControls(f, kReverted);
  EXPECT_EQ(f.View().GetLayersCount(), 1);
  EXPECT_EQ(f.Proc().GetUndoCount(), 0);
  EXPECT_EQ(f.StyleCombo.ItemIndex, 3);  // the style stays selected

  // A second conversion after Revert applies the selected style again.
  f.StartConversion();
  ExpectControls(f, kConverted);
  // Revert had cut the layers to one, so seven here means the conversion built them anew and did
  // not add to old ones.
  EXPECT_EQ(f.View().GetLayersCount(), 7);
  EXPECT_TRUE(Layer(6).Visible);

  // Open from any state returns to Image loaded.
  OpenPhoto(path);
  ExpectControls(f, kLoaded);
  EXPECT_EQ(f.View().GetLayersCount(), 1);
}

TEST_F(AppTest, ProgressPanelCentresWithTruncatingDivision) {
  OpenPhoto(Photo(40, 30));
  Form().SetClientSize(301, 17);
  Form().StartConversion();
  EXPECT_EQ(Form().ProgressPanel.Left, -14);  // (301 - 330) / 2 truncates toward zero
  // 17 - 18 is -1, and half of that truncates to 0 where rounding down would give -1. The 18 in
  // this sum is not the panel's Height, which is 90.
  EXPECT_EQ(Form().ProgressPanel.Top, 0);
  EXPECT_EQ(Form().ProgressPanel.Width, 330);
  EXPECT_EQ(Form().ProgressPanel.Height, 90);
}

TEST_F(AppTest, StatusTextAfterOpenZoomAndViewNotification) {
  OpenPhoto(Photo(120, 80, "small photo.bmp"));
  TForm1& f = Form();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100);
  // The resolution is taken from the view, so the test does not depend on what a file without a
  // chosen one reports.
  const std::string tail = " : 120 x 80 pixels : " + std::to_string(f.View().DpiX) + " dpi : ";
  EXPECT_EQ(f.StatusText, "small photo.bmp" + tail + "100%");
  f.ZoomIn();
  // The zoom commands put two blanks before the name, while opening a file does not.
  EXPECT_EQ(f.StatusText, "  small photo.bmp" + tail + "110%");
  f.ZoomOut();
  f.ZoomOut();
  // Two steps of ten down from 110 give 90.
  EXPECT_EQ(f.StatusText, "  small photo.bmp" + tail + "90%");
  f.Zoom100();
  EXPECT_EQ(f.StatusText, "  small photo.bmp" + tail + "100%");
  // The view's own zoom notification: no blanks, the zoom in effect before
  // the new one applies.
  f.WheelZoom(250);
  EXPECT_EQ(f.StatusText, "small photo.bmp" + tail + "100%");
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 250);
  // Fixed-point without decimals rounds ties to even.
  for (auto [zoom, text] : {std::pair{12.5, "12%"}, {13.5, "14%"}, {99.4999, "99%"}, {0.5, "0%"}}) {
    f.View().SetZoom(zoom);
    f.ViewZoomNotify();
    EXPECT_EQ(f.StatusText, "small photo.bmp" + tail + text) << zoom;
  }
}

TEST_F(AppTest, StatusTextShowsTheFilesResolution) {
  TRaster r;
  MakeTestPhoto(r, 30, 20);
  TImageIO io(&r);
  io.Params.DpiX = 72;
  io.Params.DpiY = 72;
  io.SaveToFile(fDir.File("dpi.bmp"));
  // Aborting is how the writer tells of a failed save, so this stops the test before it opens a
  // file that is not there.
  ASSERT_FALSE(io.Aborting());
  OpenPhoto(fDir.File("dpi.bmp"));
  EXPECT_EQ(Form().StatusText, "dpi.bmp : 30 x 20 pixels : 72 dpi : 100%");
}

TEST_F(AppTest, ZoomOutNeverReachesZeroAndFitFollowsTheView) {
  OpenPhoto(Photo());
  TForm1& f = Form();
  f.View().SetZoom(10);
  // A full step of ten would land on 0, so the zoom stays at 10. From 15 the same step gives 5,
  // which is allowed.
  f.ZoomOut();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 10);
  // The blank in front is part of the check: it keeps a text ending in 110% from passing.
  EXPECT_EQ(f.StatusText.substr(f.StatusText.size() - 4), " 10%");
  f.View().SetZoom(15);
  f.ZoomOut();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 5);
  f.ZoomFit();
  EXPECT_EQ(f.StatusText.substr(0, 2), "  ");
  EXPECT_NE(f.View().Zoom(), 5);
}

TEST_F(AppTest, OpenFitsLargerImagesAndShowsSmallerOnesAt100) {
  TForm1& f = Form();
  // A view of 100 x 100 puts the cases at the edge: 90 x 100 just fits and stays at 100%, while
  // 101 x 50 is one pixel too wide and is scaled down.
  f.View().SetClientSize(100, 100);
  OpenPhoto(Photo(90, 100, "fits.bmp"));
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100);
  OpenPhoto(Photo(101, 50, "wide.bmp"));
  EXPECT_LT(f.View().Zoom(), 100);
  // A zoom left over from the last picture must not carry over to the next one, so the small photo
  // has to come up at 100 again.
  f.View().SetZoom(300);
  OpenPhoto(Photo(60, 40, "small.bmp"));
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100);
}

TEST_F(AppTest, AboutBoxTexts) {
  Form().About();
  const TAboutBox& box = Form().AboutBox();
  // The window counts the request and the box counts its showing; both must be 1 after a single
  // call.
  EXPECT_EQ(fWin.AboutCount, 1);
  EXPECT_EQ(box.ShowCount, 1);
  EXPECT_EQ(box.Caption, "About");
  EXPECT_EQ(box.ProductName, "Quenbrill");
  EXPECT_EQ(box.Version, "Version 1.2b");
  EXPECT_EQ(box.Comments, "Get more software from");
  EXPECT_EQ(box.OKButtonCaption, "OK");
}
