// File and edit commands: save, print, copy, cut, paste, revert, new, undo,
// redo, rotate and flip, and how failures are reported.
#include <fstream>
#include <iterator>

#include "app_fixture.h"

namespace {

// The end iterator is the default-made one, which stands for end of stream, so the whole file is
// read byte for byte. A file that cannot be opened gives an empty vector and no error, so check
// the size before indexing the result.
std::vector<uint8_t> FileBytes(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Stops at the first pixel that is not pure white. A raster without rows or columns also counts as
// white, so the result means something only together with a check of the size.
bool AllWhite(const TRaster& aR) {
  for (int y = 0; y < aR.Height(); ++y)
    for (int x = 0; x < aR.Width(); ++x)
      if (aR.GetPixelRGB(x, y) != 0xFFFFFF) return false;
  return true;
}

}  // namespace

TEST_F(AppTest, SaveUsesTheExtensionAndTheJpegFirstFilter) {
  TRaster photo;
  // The generator is seeded and deterministic: the same size and seed give the same pixels each
  // time, so tests can compare against a photo made again in memory.
  MakeTestPhoto(photo, 40, 30);
  WriteImage(photo, fDir.File("p.bmp"));
  OpenPhoto(fDir.File("p.bmp"));
  fWin.NextSavePath = fDir.File("out.png");
  Form().Save();
  EXPECT_EQ(fWin.LastSaveFilter, TForm1::kSaveFilter);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // filter starts with these two entries.
  EXPECT_EQ(std::string(TForm1::kSaveFilter)
                .rfind("JPEG Bitmap (JPG)|*.jpg|CompuServe Bitmap (GIF)|*.gif|", 0),
            0u);
  // The dialog's default extension is jpg while the chosen path ends in .png. The signature bytes
  // read below show that the path decides the format.
  EXPECT_EQ(fWin.LastSaveDefaultExt, "jpg");
  std::vector<uint8_t> bytes = FileBytes(fDir.File("out.png"));
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 0x89);
  EXPECT_EQ(bytes[1], 'P');
  EXPECT_EQ(bytes[2], 'N');
  EXPECT_EQ(bytes[3], 'G');
  TRaster back;
  ASSERT_TRUE(ReadImage(back, fDir.File("out.png")));
  EXPECT_SAME_PIXELS(back, photo);
  // The depth is back at zero while the count has gone up, so the busy cursor was switched on
  // during the command and released again.
  EXPECT_EQ(fWin.BusyDepth, 0);
  EXPECT_GT(fWin.BusyOnCount, 0);
  EXPECT_TRUE(fWin.Errors.empty());

  // Cancel writes nothing.
  Form().Save();
  EXPECT_EQ(FileBytes(fDir.File("out.png")), bytes);
}

// What the save dialog's options set goes into the writer parameters of the
// save and stays there for the next saves; Export uses the view's own.
TEST_F(AppTest, SaveOptionsHoldForLaterSaves) {
  OpenPhoto(Photo(40, 30));
  TForm1& f = Form();
  fWin.NextSaveOptions = [](TIOParams& p) {
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    p.BMP_Compression = ioBMP_RLE;
  };
  // The options are set once, before the first save. Both files are then held to the same header
  // values, which shows that the second save still has them.
  fWin.NextSavePath = fDir.File("first.bmp");
  f.Save();
  fWin.NextSavePath = fDir.File("second.bmp");
  f.Save();
  for (const char* name : {"first.bmp", "second.bmp"}) {
    const std::vector<uint8_t> bytes = FileBytes(fDir.File(name));
    // 54 bytes are the 14-byte file header plus the 40-byte info header of a BMP. The bit count
    // lies at 14 + 14 = 28 and the compression at 14 + 16 = 30. Both are little-endian, so the low
    // byte is enough for values as small as 8 and 1.
    ASSERT_GE(bytes.size(), 54u) << name;
    EXPECT_EQ(bytes[28], 8) << name << ": bit count";
    EXPECT_EQ(bytes[30], 1) << name << ": RLE8";
  }
  EXPECT_EQ(f.ScratchIO().Params.BMP_Compression, ioBMP_RLE);

  // The layer export's dialog edits the view's parameters, not the save's.
  fWin.NextSaveOptions = [&](TIOParams& p) { EXPECT_EQ(&p, &f.IO().Params); };
  fWin.NextSavePath = fDir.File("layer.bmp");
  f.LayerExport();
  // Still 24 bits, although the saves above were set to 8: the two parameter sets do not mix.
  EXPECT_EQ(FileBytes(fDir.File("layer.bmp"))[28], 24);
}

TEST_F(AppTest, SaveDrawsTheDocumentOverWhite) {
  OpenPhoto(Photo(40, 30));
  TForm1& f = Form();
  f.LayerAddBlank();  // white and fully transparent
  // The photo has to be the current layer before the visibility call. With it hidden only the
  // transparent layer is left, so what reaches the file is the background alone.
  f.LayerSelect(0);
  f.SetLayerVisible(false);
  ASSERT_TRUE(f.SaveFile(fDir.File("white.bmp"))) << f.LastError();
  EXPECT_EQ(f.View().Background, 0x808080u);  // grey again
  TRaster back;
  ASSERT_TRUE(ReadImage(back, fDir.File("white.bmp")));
  EXPECT_EQ(back.Width(), 40);
  EXPECT_TRUE(AllWhite(back));
  // The scratch bitmap still holds the flattened picture after the save.
  EXPECT_TRUE(AllWhite(f.ScratchBitmap()));
}

TEST_F(AppTest, SaveFailuresAreReportedNamingTheFile) {
  OpenPhoto(Photo());
  TForm1& f = Form();
  // The two failures differ in kind: first an extension that has no writer, then a good extension
  // in a folder that does not exist. Errors collects both messages, while LastError holds just the
  // latest and is emptied by the next save that succeeds.
  EXPECT_FALSE(f.SaveFile(fDir.File("out.xyz")));
  ASSERT_EQ(fWin.Errors.size(), 1u);
  EXPECT_NE(fWin.Errors[0].find("out.xyz"), std::string::npos) << fWin.Errors[0];
  EXPECT_FALSE(f.SaveFile(fDir.File("no/such/folder/out.png")));
  ASSERT_EQ(fWin.Errors.size(), 2u);
  EXPECT_NE(fWin.Errors[1].find("out.png"), std::string::npos) << fWin.Errors[1];
  EXPECT_EQ(f.LastError(), fWin.Errors[1]);
  EXPECT_EQ(fWin.BusyDepth, 0);  // the cursor is back after the failure
  EXPECT_EQ(f.State(), fsImageLoaded);
  EXPECT_TRUE(f.SaveFile(fDir.File("fine.png")));
  EXPECT_TRUE(f.LastError().empty());
}

// A file that cannot be read is reported, and the window stays as it was
// before the Open: never a 0 x 0 picture that offers a conversion.
TEST_F(AppTest, OpenOfABadOrMissingFileLeavesTheWindowAsItWas) {
  {
    // The inner block closes the stream, which flushes the text to disk before OpenFile reads it.
    // The content begins with the BMP signature "BM", but no valid header follows.
    std::ofstream bad(fDir.File("bad.bmp"), std::ios::binary);
    bad << "BM this is not a bitmap at all";
  }
  TForm1& f = Form();
  EXPECT_FALSE(f.OpenFile(fDir.File("bad.bmp")));
  ASSERT_EQ(fWin.Errors.size(), 1u);
  EXPECT_NE(fWin.Errors[0].find("bad.bmp"), std::string::npos) << fWin.Errors[0];
  EXPECT_EQ(f.State(), fsStart);
  EXPECT_FALSE(f.StartButton.Enabled);
  EXPECT_FALSE(f.SaveButton.Enabled);
  EXPECT_FALSE(f.AutoEnhanceCheck.Enabled);
  EXPECT_FALSE(f.ProgressBar.Visible);
  EXPECT_EQ(f.StatusText, "");
  EXPECT_EQ(f.Caption, "Quenbrill");
  EXPECT_EQ(f.FileName(), "");
  EXPECT_FALSE(f.View().Enabled);
  EXPECT_EQ(fWin.BusyDepth, 0);
  // Even when asked directly, nothing is converted.
  f.StartConversion();
  EXPECT_EQ(f.State(), fsStart);
  EXPECT_EQ(f.View().GetLayersCount(), 1);
  EXPECT_EQ(f.StartButton.Caption, "Start Conversion");

  // Over a converted document: the document, its states and texts stay.
  ASSERT_TRUE(f.OpenFile(Photo()));
  // Window 7 and style 4 are set here so that the checks after the failed open can tell whether
  // the controls were touched.
  f.SetOutlineWindow(7);
  f.StartConversion();
  f.SelectStyle(4);
  ASSERT_EQ(f.State(), fsConverted);
  std::vector<TRaster> layers;
  // Full copies are taken, not pointers, so the later comparison does not depend on what the view
  // does with its layers.
  for (int i = 0; i < f.View().GetLayersCount(); ++i) layers.push_back(*Layer(i).Bitmap);
  const std::string status = f.StatusText, caption = f.Caption;
  const int undo = f.Proc().GetUndoCount(), current = f.View().LayersCurrent();
  const double zoom = f.View().Zoom();
  EXPECT_FALSE(f.OpenFile(fDir.File("missing.png")));
  ASSERT_EQ(fWin.Errors.size(), 2u);
  EXPECT_NE(fWin.Errors[1].find("missing.png"), std::string::npos) << fWin.Errors[1];
  EXPECT_EQ(f.LastError(), fWin.Errors[1]);
  EXPECT_EQ(f.State(), fsConverted);
  EXPECT_EQ(f.StartButton.Caption, "Conversion Done");
  EXPECT_TRUE(f.RevertButton.Enabled);
  EXPECT_TRUE(f.StyleCombo.Enabled);
  EXPECT_EQ(f.StyleCombo.ItemIndex, 4);
  EXPECT_EQ(f.StatusText, status);
  EXPECT_EQ(f.Caption, caption);
  EXPECT_EQ(f.FileName(), fDir.File("photo.bmp"));
  EXPECT_EQ(f.OutlineTrackBar.Position, 7);
  EXPECT_EQ(f.Proc().GetUndoCount(), undo);
  EXPECT_EQ(f.View().LayersCurrent(), current);
  EXPECT_DOUBLE_EQ(f.View().Zoom(), zoom);
  // This has to stop the test on a mismatch, because the loop below indexes the view's layers by
  // the old count.
  ASSERT_EQ(f.View().GetLayersCount(), int(layers.size()));
  for (int i = 0; i < int(layers.size()); ++i) EXPECT_SAME_PIXELS(*Layer(i).Bitmap, layers[i]);
  EXPECT_EQ(fWin.BusyDepth, 0);
  // Revert still reads the document's own file.
  f.Revert();
  EXPECT_EQ(f.State(), fsAfterRevert);
  TRaster photo;
  ASSERT_TRUE(ReadImage(photo, fDir.File("photo.bmp")));
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, photo);

  // A good file afterwards clears the error and names itself in the caption.
  EXPECT_TRUE(f.OpenFile(Photo()));
  EXPECT_TRUE(f.LastError().empty());
  // The three escapes are the UTF-8 bytes of an em dash. The space after them ends the last
  // escape; a hex digit there would be read as part of it.
  EXPECT_EQ(f.Caption, "photo.bmp \xE2\x80\x94 Quenbrill");
  // Open's dialog was given the all-formats filter first.
  fWin.NextOpenPath.clear();
  f.Open();  // cancelled: nothing changes
  EXPECT_EQ(std::string(fWin.LastOpenFilter)
                .rfind("All Graphic Files|*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.png;*.tga;|", 0),
            0u);
  EXPECT_EQ(f.FileName(), fDir.File("photo.bmp"));
}

TEST_F(AppTest, PrintCopyCutAndPaste) {
  OpenPhoto(Photo(40, 30));
  TForm1& f = Form();
  f.Print();
  EXPECT_EQ(fWin.PrintPreviewCount, 1);
  EXPECT_EQ(fWin.PrintJobName, "Quenbrill");
  EXPECT_EQ(fWin.PrintCaption, "Print Preview");
  EXPECT_SAME_PIXELS(fWin.Printed, *Layer(0).Bitmap);
  f.PrinterSetup();
  EXPECT_EQ(fWin.PrinterSetupCount, 1);

  f.Copy();
  EXPECT_SAME_PIXELS(fWin.Clipboard, *Layer(0).Bitmap);
  EXPECT_EQ(fWin.BusyDepth, 0);

  TRaster before(*Layer(0).Bitmap);
  // Emptied first, so that anything Cut put on the clipboard would show.
  fWin.Clipboard.FreeImage();
  f.Cut();  // no selection: nothing to cut
  EXPECT_TRUE(fWin.Clipboard.IsEmpty());
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, before);

  // The window's clipboard is empty at this point, so the pixels expected in the new layer cannot
  // come from there; they have to be the ones kept since Copy.
  f.Paste();
  ASSERT_EQ(f.View().GetLayersCount(), 2);
  EXPECT_SAME_PIXELS(*Layer(1).Bitmap, before);
  ASSERT_EQ(f.LayerList.size(), 2u);
  EXPECT_TRUE(f.LayerList[1].Selected);
}

// Each case converts with one style, moves the opacity slider to 17 and reverts. Styles 3 to 6 put
// the slider at the value in the table: style 4 goes from 17 to 100. Styles 7 and 0 leave it at
// 17, and their table value is not used. Zoom, status text and outline window must survive the
// revert.
TEST_F(AppTest, RevertReloadsAndResetsTheSlider) {
  struct {
    int style, slider;
  } cases[] = {{3, 255}, {4, 100}, {5, 90}, {6, 255}, {7, 100}, {0, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    // The form lives on through the loop, so opening the photo again is what gives each case a
    // fresh document.
    OpenPhoto(Photo(60, 40));
    TForm1& f = Form();
    f.View().SetZoom(37);
    std::string status = f.StatusText;
    int window = f.OutlineTrackBar.Position;
    f.StyleCombo.ItemIndex = c.style;
    f.StartConversion();
    f.SetOpacityPosition(17);
    f.Revert();
    EXPECT_EQ(f.OpacityTrackBar.Position, c.style == 7 || c.style == 0 ? 17 : c.slider);
    EXPECT_EQ(f.View().GetLayersCount(), 1);
    EXPECT_EQ(f.Proc().GetUndoCount(), 0);
    EXPECT_EQ(f.Proc().GetRedoCount(), 0);
    EXPECT_DOUBLE_EQ(f.View().Zoom(), 37);
    EXPECT_EQ(f.StatusText, status);
    EXPECT_EQ(f.OutlineTrackBar.Position, window);
    // Made again with the size and default seed that Photo used, so it equals the file's content
    // without reading it.
    TRaster photo;
    MakeTestPhoto(photo, 60, 40);
    EXPECT_SAME_PIXELS(*Layer(0).Bitmap, photo);
    EXPECT_EQ(f.State(), fsAfterRevert);
  }
}

TEST_F(AppTest, NewMakesAWhiteThousandSquare) {
  TForm1& f = Form();
  // A client area smaller than the 1000 x 1000 picture forces a zoom below 100. With the 2000 x
  // 2000 area further down the zoom stops at 100 and does not enlarge the picture to fill the
  // window.
  f.View().SetClientSize(400, 300);
  f.New();
  EXPECT_TRUE(f.View().Enabled);
  EXPECT_EQ(f.View().Bitmap()->Width(), 1000);
  EXPECT_EQ(f.View().Bitmap()->Height(), 1000);
  EXPECT_TRUE(AllWhite(*f.View().Bitmap()));
  EXPECT_LT(f.View().Zoom(), 100);
  f.View().SetClientSize(2000, 2000);
  f.New();
  EXPECT_DOUBLE_EQ(f.View().Zoom(), 100);
  EXPECT_EQ(f.LayerList.size(), 1u);
}

TEST_F(AppTest, UndoRestoresOnceThenFindsNothing) {
  OpenPhoto(Photo(40, 30));
  TForm1& f = Form();
  TRaster original(*Layer(0).Bitmap);
  f.Rotate90CW();
  ASSERT_EQ(Layer(0).Bitmap->Width(), 30);
  TRaster rotated(*Layer(0).Bitmap);
  // One turn makes one undo entry. The first Undo moves it over, leaving 0 undo and 1 redo.
  ASSERT_EQ(f.Proc().GetUndoCount(), 1);

  f.Undo();
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, original);
  EXPECT_EQ(f.Proc().GetUndoCount(), 0);
  EXPECT_EQ(f.Proc().GetRedoCount(), 1);

  // Even with no undo entry left, this call adds the current picture to the redo entries. Redo
  // then holds the rotated picture with the original on top, so it takes two Redo calls to reach
  // the rotated one.
  f.Undo();  // nothing left to restore
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, original);
  EXPECT_EQ(f.Proc().GetUndoCount(), 0);

  f.Redo();
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, original);  // the newest redo entry is the second Undo's
  f.Redo();
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, rotated);
  EXPECT_EQ(f.Proc().GetRedoCount(), 0);
}

// Pairs a command of the form with the plain processing step that must give the same pixels on one
// layer.
struct TTurnCase {
  const char* name;
  void (TForm1::*command)();
  std::function<void(TImageProc&)> op;
};

class TurnAll : public AppTest, public ::testing::WithParamInterface<TTurnCase> {};

TEST_P(TurnAll, EveryLayerOfAConvertedDocumentTurnsOnce) {
  OpenPhoto(Photo(50, 30));
  TForm1& f = Form();
  f.StartConversion();
  std::vector<TRaster> before;
  for (int i = 0; i < 7; ++i) before.push_back(*Layer(i).Bitmap);
  // Opening and converting have already raised the counter, so only the difference counts: one
  // busy period for the whole command, not one for each of the seven layers.
  int busy = fWin.BusyOnCount;
  (f.*GetParam().command)();
  EXPECT_EQ(fWin.BusyOnCount, busy + 1);
  EXPECT_EQ(fWin.BusyDepth, 0);
  ASSERT_EQ(f.View().GetLayersCount(), 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // Each layer is compared with its own earlier copy put through the step once. A layer turned
    // twice by a flip or a half turn would be back at its start and fail here.
    EXPECT_SAME_PIXELS(*Layer(i).Bitmap, Derived(before[i], GetParam().op));
  }
  EXPECT_EQ(f.View().LayersCurrent(), 6);
}

TEST_P(TurnAll, ASingleLayerTurnsWithoutTheBusyCursor) {
  OpenPhoto(Photo(50, 30));
  TRaster before(*Layer(0).Bitmap);
  (Form().*GetParam().command)();
  EXPECT_EQ(fWin.BusyOnCount, 1);  // Open's only
  EXPECT_SAME_PIXELS(*Layer(0).Bitmap, Derived(before, GetParam().op));
}

// Rotate counts angles counter-clockwise, so the clockwise command is paired with -90. The last
// argument names each case after its command; test names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, TurnAll,
    ::testing::Values(TTurnCase{"Rotate90CW", &TForm1::Rotate90CW,
                                [](TImageProc& p) { p.Rotate(-90, aaFast, 0x808080); }},
                      TTurnCase{"Rotate90CCW", &TForm1::Rotate90CCW,
                                [](TImageProc& p) { p.Rotate(90, aaFast, 0x808080); }},
                      TTurnCase{"Rotate180", &TForm1::Rotate180,
                                [](TImageProc& p) { p.Rotate(180, aaFast, 0x808080); }},
                      TTurnCase{"FlipHorizontal", &TForm1::FlipHorizontal,
                                [](TImageProc& p) { p.Flip(fdHorizontal); }},
                      TTurnCase{"FlipVertical", &TForm1::FlipVertical,
                                [](TImageProc& p) { p.Flip(fdVertical); }}),
    [](const auto& i) { return std::string(i.param.name); });

// Checks the direction against fixed pixels, without the processing object as reference. A
// counter-clockwise turn would put the right pixel on top.
TEST_F(AppTest, Rotate90CWTurnsClockwise) {
  TRaster r;
  r.Allocate(2, 1, pf24RGB);
  r.SetPixelRGB(0, 0, 0xFF0000);
  r.SetPixelRGB(1, 0, 0x0000FF);
  WriteImage(r, fDir.File("two.bmp"));
  OpenPhoto(fDir.File("two.bmp"));
  Form().Rotate90CW();
  const TRaster& b = *Layer(0).Bitmap;
  ASSERT_EQ(b.Width(), 1);
  ASSERT_EQ(b.Height(), 2);
  EXPECT_EQ(b.GetPixelRGB(0, 0), 0xFF0000u);  // the left end goes to the top
  EXPECT_EQ(b.GetPixelRGB(0, 1), 0x0000FFu);
}

// A command that runs out of memory half way reports it and leaves the
// picture as it was: here a flip whose first write would have to copy the
// pixels it shares with its undo snapshot, with the pixel cap lowered.
TEST_F(AppTest, OutOfMemoryInACommandIsReportedAndChangesNothing) {
  TRaster photo;
  MakeTestPhoto(photo, 40, 30);
  WriteImage(photo, fDir.File("p.bmp"));
  OpenPhoto(fDir.File("p.bmp"));
  const TRaster before = *Form().View().Bitmap();
  const uint64_t cap = GetMaxRasterBytes();
  // 64 bytes is far below the 40 * 30 * 3 = 3600 bytes of pixels that a copy of this picture
  // needs.
  SetMaxRasterBytes(64);
  Form().FlipHorizontal();
  // The cap is global, so it is put back before any assertion can leave the test early and carry
  // the low limit into later tests.
  SetMaxRasterBytes(cap);
  ASSERT_FALSE(fWin.Errors.empty());
  EXPECT_NE(fWin.Errors.back().find("not enough memory"), std::string::npos) << fWin.Errors.back();
  EXPECT_NE(fWin.Errors.back().find("p.bmp"), std::string::npos) << fWin.Errors.back();
  EXPECT_TRUE(qbtest::SamePixels(*Form().View().Bitmap(), before));
  Form().FlipHorizontal();  // with memory back the command works again
  // The photo is not symmetric from left to right, so a flip that works must change it.
  EXPECT_FALSE(qbtest::SamePixels(*Form().View().Bitmap(), before));
}
