// Start-up defaults, the settings file and its folder, and window close.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/inifile.h"
#include "app_fixture.h"
#include "io/exif_fixture.h"

namespace {

// Binary mode keeps line ends and control bytes exactly as the test gives them, and a file already
// at the path is replaced, not appended to.
void WriteText(const std::string& aPath, const std::string& aText) {
  std::ofstream out(aPath, std::ios::binary);
  out << aText;
}

// stat follows links, so a link to a folder counts as one. A missing path and a plain file both
// give false.
bool IsDir(const std::string& aPath) {
  struct stat st;
  return ::stat(aPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets an environment variable for the life of the object.
class TEnvVar {
 public:
  // A null aValue removes the variable for the object's life instead of setting it. The old value
  // is copied into fOld before the change, because the pointer from getenv may stop being valid
  // once the environment is altered.
  TEnvVar(const char* aName, const char* aValue) : fName(aName) {
    if (const char* old = std::getenv(aName)) fOld = old;
    if (aValue)
      ::setenv(aName, aValue, 1);
    else
      ::unsetenv(aName);
  }
  // Puts the old value back, or removes the variable if it did not exist before. Two objects in
  // one block are undone in reverse order, so even two on the same name would end at the first
  // value.
  ~TEnvVar() {
    if (fOld)
      ::setenv(fName.c_str(), fOld->c_str(), 1);
    else
      ::unsetenv(fName.c_str());
  }

 private:
  std::string fName;
  // Empty means the variable was not set at all, which is different from being set to an empty
  // string; the destructor needs to tell the two apart.
  std::optional<std::string> fOld;
};

}  // namespace

// One text holds a line of each odd kind, and the reads below use defaults that differ from what a
// wrong parse would give, so a fallback can be told from a value.
TEST(IniFile, ReadsIntegersAndTreatsOddContentAsMissing) {
  TIniFile ini("");
  ini.SetText(
      "stray=1\n"  // before any section: ignored
      "[Main]\r\n"
      "Left = 12\r\n"
      "top=-7\n"             // keys ignore case
      "Width=99999999999\n"  // out of int range
      "Height=12abc\n"       // garbage
      "Maximized=0x1\n"
      "=5\n"  // no key
      "just text\n"
      "; comment=3\n"
      "Left=44\n"  // a repeated key: the first counts
      "[Broken\n"
      "Lost=1\n"  // under an odd header: ignored
      "[other]\n"
      "Left=100\n");
  // The value is 12 although Left=44 follows later in the section. The blanks around the equals
  // sign and the carriage return at the line end do not get into the number.
  EXPECT_EQ(ini.ReadInteger("Main", "Left", 0), 12);
  EXPECT_EQ(ini.ReadInteger("main", "Top", 0), -7);
  EXPECT_EQ(ini.ReadInteger("Main", "Width", 0), 0);
  // The default 5 comes back, not 12: a number followed by other characters is rejected whole,
  // with no leading part kept.
  EXPECT_EQ(ini.ReadInteger("Main", "Height", 5), 5);
  // Hexadecimal with a 0x prefix is accepted, so this gives 1 and not the default 0.
  EXPECT_EQ(ini.ReadInteger("Main", "Maximized", 0), 1);
  EXPECT_EQ(ini.ReadInteger("Main", "stray", -1), -1);
  EXPECT_EQ(ini.ReadInteger("Broken", "Lost", -1), -1);
  // Lost is not found under Main either: the broken header ends the section before it, so the
  // lines after it do not fall back into Main.
  EXPECT_EQ(ini.ReadInteger("Main", "Lost", -1), -1);
  EXPECT_EQ(ini.ReadInteger("other", "Left", 0), 100);
  EXPECT_EQ(ini.ReadInteger("Main", "Missing", 3), 3);
  // The two ends of the int range and the first number beyond each, then a sign or a dollar with
  // no digits. The ends must read as themselves; the other five give the default 77.
  for (const char* v : {"2147483647", "-2147483648", "2147483648", "-2147483649", "+", "-", "$"}) {
    ini.SetText(std::string("[M]\nK=") + v + "\n");
    int expected = std::string(v) == "2147483647"    ? INT_MAX
                   : std::string(v) == "-2147483648" ? INT_MIN
                                                     : 77;
    EXPECT_EQ(ini.ReadInteger("M", "K", 77), expected) << v;
  }
}

// Writes through one object and reads through another, so the values checked have been through the
// disk and are not just held in memory.
TEST(IniFile, WriteThenReadBackKeepsOtherContent) {
  qbtest::TTempDir dir;
  std::string path = dir.File("a.ini");
  WriteText(path, "[Other]\nKeep=yes\n[Main]\nLeft=1\n");
  {
    TIniFile ini(path);
    // Left is already in the file as 1 and gets replaced, while Maximized and Note are new keys in
    // the same section.
    ini.WriteInteger("Main", "Left", -30);
    ini.WriteInteger("Main", "Maximized", 1);
    // A line break inside a value cannot survive a format of one line per key. Reading back gives
    // "two", the part before the break.
    ini.WriteString("Main", "Note", "two\nlines");
    ASSERT_TRUE(ini.UpdateFile());
  }
  TIniFile back(path);
  EXPECT_EQ(back.ReadString("Other", "Keep", ""), "yes");
  EXPECT_EQ(back.ReadInteger("Main", "Left", 0), -30);
  EXPECT_EQ(back.ReadInteger("Main", "Maximized", 0), 1);
  EXPECT_EQ(back.ReadString("Main", "Note", ""), "two");

  // The folders above x.ini do not exist. Creating the object and writing a value still go
  // through; the failure shows when UpdateFile returns false.
  TIniFile nowhere(dir.File("missing/folder/x.ini"));
  nowhere.WriteInteger("Main", "Left", 1);
  EXPECT_FALSE(nowhere.UpdateFile());
}

TEST(IniFile, UnreadableOrBinaryFileReadsAsEmpty) {
  qbtest::TTempDir dir;
  std::string binary(4096, '\0');
  // 37 is odd, so 256 steps in a row give 256 different byte values, and the 4096 bytes run
  // through the whole set 16 times, zero bytes and line ends included.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 37);
  WriteText(dir.File("b.ini"), binary);
  TIniFile b(dir.File("b.ini"));
  EXPECT_EQ(b.ReadInteger("Main", "Width", 0), 0);
  TIniFile folder(dir.Path());  // a folder, not a file
  EXPECT_EQ(folder.ReadInteger("Main", "Width", 0), 0);
}

// Covers the choice of the base folder in three blocks: an absolute XDG_CONFIG_HOME, a relative
// one, and none. The block scopes matter, since leaving one restores the environment before the
// next is set up.
TEST(SettingsPath, ConfigHomeThenHomeAndFoldersCreated) {
  qbtest::TTempDir dir;
  {
    // Neither x nor y exists yet, so the IsDir check below also shows that missing parents are
    // made along the way.
    TEnvVar xdg("XDG_CONFIG_HOME", (dir.Path() + "/x/y").c_str());
    EXPECT_EQ(SettingsFolder(), dir.Path() + "/x/y/Harvane");
    EXPECT_EQ(SettingsFilePath(), dir.Path() + "/x/y/Harvane/Quenbrill.ini");
    EXPECT_TRUE(IsDir(dir.Path() + "/x/y/Harvane"));
  }
  {
    // A relative path is not accepted as the base, so the folder is .config under HOME, the same
    // as when the variable is unset.
    TEnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
    TEnvVar home("HOME", dir.Path().c_str());
    EXPECT_EQ(SettingsFilePath(), dir.Path() + "/.config/Harvane/Quenbrill.ini");
    EXPECT_TRUE(IsDir(dir.Path() + "/.config/Harvane"));
  }
  {
    TEnvVar xdg("XDG_CONFIG_HOME", nullptr);
    TEnvVar home("HOME", dir.Path().c_str());
    EXPECT_EQ(SettingsFolder(), dir.Path() + "/.config/Harvane");
  }
  // A folder that cannot be made is not reported.
  WriteText(dir.File("file"), "x");
  // The parent is a plain file, so no folder can be made under it. The call has to return
  // normally, and the check afterwards is what shows that nothing was created.
  ForceDirectories(dir.File("file") + "/sub");
  EXPECT_FALSE(IsDir(dir.File("file") + "/sub"));
}

TEST_F(AppTest, CreationSetsDefaultsAndStartState) {
  TForm1& f = Form();
  EXPECT_EQ(f.ApplicationTitle, "Quenbrill");
  EXPECT_EQ(fWin.Title, "Quenbrill");
  EXPECT_EQ(f.StyleCombo.ItemIndex, 0);
  EXPECT_EQ(f.StyleCombo.Text(), "Original Grimtone Style");
  EXPECT_EQ(f.StyleCombo.Items.size(), 13u);
  EXPECT_EQ(f.View().ScrollBars, ssNone);
  EXPECT_FALSE(f.View().Enabled);
  EXPECT_EQ(f.View().SelectionMaskDepth, 8);
  EXPECT_EQ(f.View().SelectionIntensity, 255);
  EXPECT_EQ(f.Proc().fUndoLocation, loMemory);
  EXPECT_TRUE(f.Proc().fAutoUndo);
  EXPECT_EQ(f.Proc().GetUndoLimit(), 25);
  EXPECT_TRUE(f.View().LayersAutoUndo);
  EXPECT_FALSE(f.View().LayersSync);
  // An ASSERT, since the next lines index the list and must not run on an empty one.
  ASSERT_EQ(f.LayerList.size(), 1u);
  EXPECT_EQ(f.LayerList[0].Caption, "Layer 0");
  EXPECT_TRUE(f.LayerList[0].Selected);
  EXPECT_EQ(f.State(), fsStart);
  EXPECT_EQ(f.OpacityTrackBar.Position, 255);
  EXPECT_EQ(f.LayerOpacityLabel.Caption, "Layer Opacity : 255");
  EXPECT_EQ(f.ProgressPanel.Caption, "Conversion in progress, please wait ...");
  EXPECT_EQ(f.ContextMenu.front(), "Rotate 90 CW");
  EXPECT_EQ(f.ContextMenu.back(), "About Quenbrill");
  // No settings file yet: the design bounds stay.
  EXPECT_FALSE(fWin.BoundsSet);
  EXPECT_FALSE(fWin.Maximized);
}

// One settings text and the placement the window should get from it. The bounds are left, top,
// right and bottom, and are compared just when boundsSet is true.
struct TSettingsCase {
  const char* name;
  const char* text;  // nullptr: no file
  bool boundsSet;
  TRect bounds;
  bool maximized;
};

class SettingsRead : public AppTest, public ::testing::WithParamInterface<TSettingsCase> {};

TEST_P(SettingsRead, RestoresOnlyWhatTheFileAllows) {
  const TSettingsCase& c = GetParam();
  // The file has to be there before Form() is called, because the window's placement is restored
  // when the form is created.
  if (c.text) WriteText(SettingsPath(), c.text);
  Form();
  EXPECT_EQ(fWin.BoundsSet, c.boundsSet);
  if (c.boundsSet) {
    EXPECT_EQ(fWin.Placement.Normal, c.bounds);
  }
  EXPECT_EQ(fWin.Maximized, c.maximized);
}

// Width and Height are sizes while the expected rectangle holds edges: left -1920 with width 700
// gives right -1220, and top -5 with height 500 gives bottom 495. Size and maximized are judged
// apart: a zero width drops the bounds, yet Maximized=1 still applies. The last argument turns the
// case name into part of the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRead,
    ::testing::Values(
        TSettingsCase{"Full",
                      "[Main]\nLeft=10\nTop=20\nWidth=800\nHeight=600\nMaximized=0\n",
                      true,
                      {10, 20, 810, 620},
                      false},
        TSettingsCase{"WidthZeroMaximized",
                      "[Main]\nLeft=10\nTop=20\nWidth=0\nHeight=600\nMaximized=1\n",
                      false,
                      {},
                      true},
        TSettingsCase{"HeightNegative", "[Main]\nWidth=700\nHeight=-1\n", false, {}, false},
        TSettingsCase{"NegativeOrigin",
                      "[Main]\nLeft=-1920\nTop=-5\nWidth=700\nHeight=500\n",
                      true,
                      {-1920, -5, -1220, 495},
                      false},
        TSettingsCase{"Garbage",
                      "[Main]\nLeft=abc\nTop=\nWidth=x800\nHeight=600px\nMaximized=yes\n",
                      false,
                      {},
                      false},
        TSettingsCase{"HugeNumbers",
                      "[Main]\nWidth=1000000000000000000000\nHeight=99999999999\n"
                      "Maximized=-99999999999999\n",
                      false,
                      {},
                      false},
        TSettingsCase{"MissingSection",
                      "Left=10\nTop=20\nWidth=800\nHeight=600\nMaximized=1\n",
                      false,
                      {},
                      false},
        TSettingsCase{"OtherSection", "[Window]\nWidth=800\nHeight=600\n", false, {}, false},
        TSettingsCase{"Binary", "\x01\x02[Main\xff\nWidth\x00=3\n", false, {}, false},
        TSettingsCase{"NoFile", nullptr, false, {}, false}),
    [](const auto& aInfo) { return std::string(aInfo.param.name); });

TEST_F(AppTest, CloseWritesRestoredRectangleAndMaximized) {
  Form();
  // The rectangle is the restored one even though the window is maximized. Its edges are stored as
  // origin and size: 830 - 30 = 800 wide and 640 - 40 = 600 high.
  fWin.Placement = {{30, 40, 830, 640}, true};
  Form().FormClose();
  TIniFile ini(SettingsPath());
  EXPECT_EQ(ini.ReadInteger("Main", "Left", -1), 30);
  EXPECT_EQ(ini.ReadInteger("Main", "Top", -1), 40);
  EXPECT_EQ(ini.ReadInteger("Main", "Width", -1), 800);
  EXPECT_EQ(ini.ReadInteger("Main", "Height", -1), 600);
  EXPECT_EQ(ini.ReadInteger("Main", "Maximized", -1), 1);

  // The next start reads it back.
  TScriptedWindow second;
  // A second form with its own window but the same settings path stands in for the next start.
  TForm1 again(second, TFormOptions{true, SettingsPath()});
  EXPECT_TRUE(second.BoundsSet);
  EXPECT_EQ(second.Placement.Normal, (TRect{30, 40, 830, 640}));
  EXPECT_TRUE(second.Maximized);
}

TEST_F(AppTest, TheLayerPanelShowsAgainWhenItWasShownAtClose) {
  EXPECT_FALSE(Form().SidePanel.Visible);  // hidden at the first start
  Form().SetSidePanelVisible(true);
  Form().FormClose();
  EXPECT_EQ(TIniFile(SettingsPath()).ReadInteger("Main", "LayerPanel", -1), 1);
  {
    TScriptedWindow second;
    TForm1 again(second, TFormOptions{true, SettingsPath()});
    EXPECT_TRUE(again.SidePanel.Visible);
    // The panel came up shown from the file, so it must be hidden here for the close to store the
    // other choice, which the third form then reads.
    again.SetSidePanelVisible(false);
    again.FormClose();
  }
  TScriptedWindow third;
  EXPECT_FALSE(TForm1(third, TFormOptions{true, SettingsPath()}).SidePanel.Visible);
}

TEST_F(AppTest, CloseCreatesTheUserSettingsFolder) {
  // Set before the form is made, because the form takes its default settings path from the
  // environment.
  TEnvVar xdg("XDG_CONFIG_HOME", (fDir.Path() + "/cfg").c_str());
  {
    TForm1 f(fWin);  // the user's settings path
    EXPECT_EQ(f.SettingsPath(), fDir.Path() + "/cfg/Harvane/Quenbrill.ini");
    fWin.Placement = {{1, 2, 3, 4}, false};
    f.FormClose();
  }
  TIniFile ini(fDir.Path() + "/cfg/Harvane/Quenbrill.ini");
  // Right 3 minus left 1 gives a width of 2.
  EXPECT_EQ(ini.ReadInteger("Main", "Width", -1), 2);
  EXPECT_EQ(ini.ReadInteger("Main", "Maximized", -1), 0);
}

TEST_F(AppTest, WithoutSettingsNothingIsReadOrWritten) {
  WriteText(SettingsPath(), "[Main]\nWidth=800\nHeight=600\nMaximized=1\n");
  // The path is given but the use of settings is turned off, so the file must be neither read at
  // creation nor written at close.
  TForm1 f(fWin, TFormOptions{false, SettingsPath()});
  EXPECT_FALSE(fWin.BoundsSet);
  EXPECT_FALSE(fWin.Maximized);
  fWin.Placement = {{0, 0, 10, 10}, false};
  f.FormClose();
  // The placement at close is 10 wide, so a write would have left 10 here in place of 800.
  EXPECT_EQ(TIniFile(SettingsPath()).ReadInteger("Main", "Width", 0), 800);
}

// The window's picture-size policy: 2^28 pixels unless MaxPixels says
// otherwise (0: no limit; a negative or odd value keeps the default).
TEST_F(AppTest, MaxPixelsSetsThePictureSizeLimit) {
  // The case without a file has to come first: later rounds write the settings file and nothing
  // removes it between rounds.
  const std::pair<const char*, uint64_t> cases[] = {
      {nullptr, kPolicyMaxPixels},
      {"[Main]\nMaxPixels=1000000\n", 1000000},
      {"[Main]\nMaxPixels=0\n", 0},
      {"[Main]\nMaxPixels=-5\n", kPolicyMaxPixels},
      {"[Main]\nMaxPixels=lots\n", kPolicyMaxPixels},
  };
  for (const auto& [text, limit] : cases) {
    SCOPED_TRACE(text ? text : "no file");
    // The limit is shared by the whole process. Starting from 1, a value no case expects, shows
    // that creating the form set it and that it is not left over from the round before.
    SetMaxPixels(1);
    if (text) WriteText(SettingsPath(), text);
    TForm1 form(fWin, TFormOptions{true, SettingsPath()});
    EXPECT_EQ(GetMaxPixels(), limit);
  }
  // Lifts the limit again so that tests run later in this process do not inherit the last one.
  SetMaxPixels(0);
}

// ---- photos with an EXIF orientation ---------------------------------------------------

TEST_F(AppTest, OpenTurnsPhotosUprightUnlessTheSettingSaysNo) {
  TRaster picture;
  MakeTestPhoto(picture, 30, 18);
  TImageIO writer(&picture);
  writer.Params.JPEG_Quality = 100;
  writer.Params.JPEG_ChromaSubsampling = ioJPEG_NONE;
  const std::vector<uint8_t> plain = writer.SaveToMemory(ioJPEG);
  const std::vector<uint8_t> turned = qbexif::WithApp1(plain, qbexif::ExifTiff(6));
  const std::string path = fDir.File("portrait.jpg");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(turned.data()), std::streamsize(turned.size()));
  TRaster stored;
  ASSERT_TRUE(ReadImage(stored, path));  // the library's default: as stored
  ASSERT_EQ(stored.Width(), 30);
  // The reference is made from the decoded file and not from the drawn picture, so JPEG losses are
  // the same on both sides and the pixels can be compared exactly. Orientation 6 asks for a
  // quarter turn, so 30 x 18 becomes 18 x 30.
  const TRaster upright = qbexif::Upright(stored, 6);

  // No settings file: on.
  EXPECT_TRUE(Form().AutoOrient());
  OpenPhoto(path);
  ASSERT_EQ(Form().State(), fsImageLoaded);
  EXPECT_SAME_PIXELS(*Form().View().Bitmap(), upright);
  Form().Revert();  // reads the file again, turned the same way
  EXPECT_SAME_PIXELS(*Form().View().Bitmap(), upright);
  Form().FormClose();
  // The default is written out at close, although no file had set it.
  EXPECT_EQ(TIniFile(SettingsPath()).ReadInteger("Main", "AutoOrient", -1), 1);

  // AutoOrient=0 in the file: the photo as stored, and the choice is kept.
  WriteText(SettingsPath(), "[Main]\nAutoOrient=0\n");
  TScriptedWindow second;
  TForm1 off(second, TFormOptions{true, SettingsPath()});
  EXPECT_FALSE(off.AutoOrient());
  ASSERT_TRUE(off.OpenFile(path));
  EXPECT_SAME_PIXELS(*off.View().Bitmap(), stored);
  off.FormClose();
  EXPECT_EQ(TIniFile(SettingsPath()).ReadInteger("Main", "AutoOrient", -1), 0);
}
