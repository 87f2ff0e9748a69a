// quenbrill apply, compose, info, styles and the command line's errors, end to end.
#include "app/styles.h"
#include "cli_fixture.h"
#include "layers/blend.h"
#include "proc/imageproc.h"

using namespace clitest;

namespace {

// googletest builds a new fixture object for each test, so files that one test writes into fTmp
// are not there for the next, and the tests can run in any order.
class CommandsTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes googletest skip the test body, so the tests may take it that
  // fPhoto can be read.
  void SetUp() override {
    fPhoto = fTmp.File("photo.png");
    TRaster r;
    MakePhoto(r, 97, 61);  // odd sizes reach the row tails
    ASSERT_TRUE(Save(r, fPhoto));
  }
  // The captured output goes into the same folder as the test's own files.
  TRun Run(const std::vector<std::string>& aArgs, const std::vector<std::string>& aEnv = {}) {
    return RunCli(aArgs, fTmp.Path(), aEnv);
  }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

// ---- apply ----------------------------------------------------------------------------

TEST_F(CommandsTest, ApplyRunsTheOperationsInOrderAsTheLibraryDoes) {
  using TOps = std::function<void(TImageProc&)>;
  // Args is what follows the input and output paths on the command line; Ops makes the calls on
  // TImageProc that must give the same picture.
  struct TCase {
    std::vector<std::string> Args;
    TOps Ops;
  };
  // The lambdas also pin down what the command line leaves unsaid: quantize=4 must dither with
  // dmOrdered, rotate=90 must use aaFast and the background colour. A changed default in the
  // command has to be changed here too.
  const TCase cases[] = {
      {{"threshold=-1"}, [](TImageProc& p) { p.ConvertToBWThreshold(-1); }},
      {{"threshold=128"}, [](TImageProc& p) { p.ConvertToBWThreshold(128); }},
      {{"local-threshold=9,median,4", "remove-noise=10", "to24bit"},
       [](TImageProc& p) {
         p.ConvertToBWLocalThreshold(9, tmMedian, 4);
         // remove-noise=10 gives one value; the false is the default expected for the other.
         p.RemoveNoise(10, false);
         p.ConvertTo24Bit();
       }},
      {{"local-threshold=5,meanminmax,-3"},
       [](TImageProc& p) { p.ConvertToBWLocalThreshold(5, tmMeanMinMax, -3); }},
      {{"local-threshold=4,mean,4"},
       [](TImageProc& p) { p.ConvertToBWLocalThreshold(4, tmMean, 4); }},
      {{"bcs=10,-20,30"}, [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(10, -20, 30); }},
      {{"contrast=35", "blur=2.5"},
       [](TImageProc& p) {
         p.Contrast(35);
         p.Blur(2.5);
       }},
      {{"quantize=4"}, [](TImageProc& p) { p.ConvertTo(4, dmOrdered); }},
      {{"auto-enhance=0.35,80"}, [](TImageProc& p) { p.AutoEnhance(0.35, 80); }},
      {{"rotate=90"}, [](TImageProc& p) { p.Rotate(90, aaFast, p.GetBackground()); }},
      {{"rotate=-90", "flip=h"},
       [](TImageProc& p) {
         // These two steps do not commute: flipping first would give a picture turned by 180
         // degrees against this one. The case therefore fails if the operations run out of order.
         p.Rotate(-90, aaFast, p.GetBackground());
         p.Flip(fdHorizontal);
       }},
      {{"flip=v"}, [](TImageProc& p) { p.Flip(fdVertical); }},
      {{"resize=50%,bicubic", "scale=130"},
       [](TImageProc& p) {
         // A reference, so that the second Resample reads the size the first one left. From 97 x
         // 61, 50% gives 49 x 31 (halves round up), and 130% of that gives 64 x 40 (64.2 and 40.8,
         // cut to whole numbers).
         const TRaster& r = *p.Raster();
         p.Resample((r.Width() + 1) / 2, (r.Height() + 1) / 2, rfBicubic);
         p.Resample(int(r.Width() * 1.3 + 0.5), int(r.Height() * 1.3 + 0.5), rfAuto);
       }},
  };
  for (const TCase& c : cases) {
    std::string label;
    for (const std::string& a : c.Args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args{"apply", fPhoto, fTmp.File("out.png")};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TRun r = Run(args);
    // Has to stop the test: out.png is shared by the cases, so after a failed run the comparison
    // could read the picture of the case before.
    ASSERT_EQ(r.Status, 0) << r.Err;
    TRaster want = Load(fPhoto);
    TImageProc proc;
    // The operations change want in place through this pointer; want is declared before proc and
    // so outlives it.
    proc.AttachRaster(&want);
    c.Ops(proc);
    // The expected picture goes through a PNG file as well, so that whatever saving and loading
    // does to a picture happens on both sides of the comparison.
    ASSERT_TRUE(Save(want, fTmp.File("want.png")));
    EXPECT_TRUE(SamePicture(Load(fTmp.File("out.png")), Load(fTmp.File("want.png"))));
  }
}

TEST_F(CommandsTest, ApplyWithoutOperationsConvertsTheFormatKeepingAlpha) {
  TRaster rgba;
  MakePhoto(rgba, 33, 21, 5);
  TRaster* alpha = rgba.AlphaChannel();
  // The ramp differs along both axes and wraps round: x = 31, y = 0 gives 248, and x = 32, y = 0
  // gives 256, stored as 0. A mask that was lost, shifted or transposed would not match it.
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 33; ++x) alpha->ScanLine(y)[x] = uint8_t((x * 8 + y * 3) % 256);
  // Comes after the direct writes through ScanLine and before Save reads the mask.
  alpha->SyncFull();
  ASSERT_TRUE(Save(rgba, fTmp.File("rgba.png")));
  TRun r = Run({"apply", fTmp.File("rgba.png"), fTmp.File("copy.png")});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(SamePicture(Load(fTmp.File("copy.png")), Load(fTmp.File("rgba.png"))));

  // Formats that can hold a 24-bit picture without loss. JPEG would change the pixels and GIF has
  // at most 256 colours a frame, so neither could pass this comparison.
  for (const char* ext : {"bmp", "tga", "tif", "pcx"}) {
    const std::string out = fTmp.File(std::string("conv.") + ext);
    TRun c = Run({"apply", fPhoto, out});
    ASSERT_EQ(c.Status, 0) << c.Err;
    EXPECT_TRUE(SamePicture(Load(out), Load(fPhoto))) << ext;
  }
}

// ---- compose --------------------------------------------------------------------------

TEST_F(CommandsTest, ComposeDrawsAsTheLayerStackDoes) {
  TRaster top;
  // Narrower and taller than the 97 x 61 photo: the two overlap in 61 x 61 pixels, and each has a
  // part the other does not reach.
  MakePhoto(top, 61, 80, 9);
  ASSERT_TRUE(Save(top, fTmp.File("top.bmp")));
  struct TCase {
    const char* Op;
    int Index;
    int Opacity;
  };
  // Op is given in the spellings the command must accept: a name or a caption in any mix of case,
  // such as "min (darken)" for MIN (Darken), or the number from the blends table, such as 11 for
  // blScreen. Opacity covers both ends, 0 and 255.
  const TCase cases[] = {
      {"Normal", blNormal, 255}, {"min (darken)", blMIN, 128},     {"softlight", blSoftLight, 200},
      {"11", blScreen, 255},     {"Luminosity", blLuminosity, 90}, {"ColorBurn", blColorBurn, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Op);
    TRun r = Run({"compose", fPhoto, fTmp.File("top.bmp"), fTmp.File("comp.png"), "--op", c.Op,
                  "--opacity", std::to_string(c.Opacity)});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The same through the window's layer panel: import, blend mode, opacity, Save.
    TController ref;
    ASSERT_TRUE(ref.Form->OpenFile(fPhoto));
    ref.Form->LayerImportFile(fTmp.File("top.bmp"));
    // The import's outcome is not checked by itself; without the second layer the mode and opacity
    // below would be set on the photo.
    ASSERT_EQ(ref.Form->View().GetLayersCount(), 2);
    // Neither call names a layer, so they act on the form's current one and have to follow the
    // import.
    ref.Form->SetLayerMode(c.Index);
    ref.Form->SetLayerOpacity(c.Opacity);
    ASSERT_TRUE(ref.Form->SaveFile(fTmp.File("want.png")));
    EXPECT_TRUE(SamePicture(Load(fTmp.File("comp.png")), Load(fTmp.File("want.png"))));
  }
  // Default: Normal at 255, TOP covering BOTTOM where they overlap.
  TRun d = Run({"compose", fPhoto, fTmp.File("top.bmp"), fTmp.File("def.png")});
  ASSERT_EQ(d.Status, 0) << d.Err;
  TRaster got = Load(fTmp.File("def.png"));
  // The point (10, 10) lies inside both pictures, and BMP stores the top one without loss, so its
  // colour must come through unchanged.
  EXPECT_EQ(got.GetPixelRGB(10, 10), top.GetPixelRGB(10, 10));
}

// ---- info and the tables --------------------------------------------------------------

TEST_F(CommandsTest, InfoDescribesAFileOfEachFormat) {
  TRaster r;
  MakePhoto(r, 64, 48, 4);
  // Deliberately not in alphabetical order: the rows are read back in this order below, so a
  // listing that sorted its files would fail.
  const char* const exts[] = {"tif", "gif", "jpg", "pcx", "bmp", "png", "tga"};
  std::vector<std::string> args{"info", "--tsv"};
  for (const char* e : exts) {
    ASSERT_TRUE(Save(r, fTmp.File(std::string("f.") + e))) << e;
    args.push_back(fTmp.File(std::string("f.") + e));
  }
  // Starts with the BMP signature but has no complete header, so the file looks like a bitmap and
  // still cannot be read.
  std::ofstream(fTmp.File("broken.bmp")) << "BM but no more";
  args.push_back(fTmp.File("broken.bmp"));
  TRun run = Run(args);
  EXPECT_EQ(run.Status, 1) << "one file failed, the others are listed";
  EXPECT_NE(run.Err.find("broken.bmp"), std::string::npos) << run.Err;
  std::istringstream out(run.Out);
  std::string line;
  std::getline(out, line);
  // rfind from position 0 tests for a prefix: the first five column names are fixed here, the
  // later ones are not.
  EXPECT_EQ(line.rfind("file\tformat\twidth\theight\tpixel_format", 0), 0u) << line;
  for (const char* e : exts) {
    ASSERT_TRUE(std::getline(out, line)) << e;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // Splitting with getline drops an empty field at the end of a line, so 12 fields also means
    // that the last column is filled in.
    ASSERT_EQ(f.size(), 12u) << line;
    EXPECT_EQ(f[0], fTmp.File(std::string("f.") + e));
    EXPECT_EQ(f[1], FindFileFormat(e)->FullName) << line;
    EXPECT_EQ(f[2], "64");
    EXPECT_EQ(f[3], "48");
    // Compared with what the reader yields, since the pixel format depends on the file format and
    // need not be that of the saved raster.
    EXPECT_EQ(f[4], PixelFormatName(Load(fTmp.File(std::string("f.") + e)).PixelFormat()));
    EXPECT_GE(std::stoi(f[9]), 1) << "frames";
    // Only TIFF always states an orientation (top-left by default).
    EXPECT_EQ(f[11], std::string(e) == "tif" ? "1" : "0") << line;
  }
  // No row is left over: broken.bmp appears in the error output and not in the table.
  EXPECT_FALSE(std::getline(out, line)) << line;

  TRun block = Run({"info", fPhoto});
  ASSERT_EQ(block.Status, 0) << block.Err;
  // The padding after the labels is part of the match, so a change to the column alignment shows
  // up here. For dpi and frames the label alone is looked for.
  for (const char* key : {"format:            Portable Network Graphics", "width:             97",
                          "height:            61", "pixel format:      pf24RGB", "dpi:", "frames:"})
    EXPECT_NE(block.Out.find(key), std::string::npos) << key << "\n" << block.Out;
}

TEST_F(CommandsTest, StylesAndBlendsListTheTables) {
  TRun s = Run({"styles"});
  ASSERT_EQ(s.Status, 0);
  std::string want;
  // The whole output is compared, so a header line or another order than that of kStyles fails.
  for (const TStylePreset& p : kStyles) want += std::to_string(p.Index) + "\t" + p.Name + "\n";
  EXPECT_EQ(s.Out, want);
  TRun b = Run({"blends"});
  ASSERT_EQ(b.Status, 0);
  EXPECT_NE(b.Out.find("9\tmin\tMIN (Darken)\n"), std::string::npos) << b.Out;
  // One line for each operation and no header; the check above samples a single row.
  EXPECT_EQ(std::count(b.Out.begin(), b.Out.end(), '\n'), kRenderOperationCount);
}

TEST_F(CommandsTest, EverySubcommandHasHelp) {
  for (const char* sub : {"convert", "apply", "compose", "info", "styles", "blends", "formats"}) {
    TRun r = Run({sub, "--help"});
    EXPECT_EQ(r.Status, 0) << sub;
    EXPECT_NE(r.Out.find("quenbrill"), std::string::npos) << sub << ": " << r.Out;
    EXPECT_NE(r.Out.find(sub), std::string::npos) << sub << ": " << r.Out;
  }
  TRun top = Run({"--help"});
  EXPECT_EQ(top.Status, 0);
  EXPECT_NE(top.Out.find("convert"), std::string::npos);
}

// ---- errors ---------------------------------------------------------------------------

TEST_F(CommandsTest, UsageErrorsExitTwoAndNameTheBadValue) {
  const std::string out = fTmp.File("never.png");
  // Named is text the message must contain. Mostly it is the bad value or the option; for blur=101
  // it is the allowed range, and for threshold=300 the range's lower end, -1.
  struct TCase {
    std::vector<std::string> Args;
    const char* Named;
  };
  const TCase cases[] = {
      {{"frobnicate", fPhoto}, "frobnicate"},
      {{}, "subcommand"},
      {{"convert", fPhoto, "-o", out, "--style", "99"}, "99"},
      {{"convert", fPhoto, "-o", out, "--style", "Neon Dreams"}, "Neon Dreams"},
      {{"convert", fPhoto, "-o", out, "--opacity", "300"}, "300"},
      {{"convert", fPhoto, "-o", out, "--opacity", "-1"}, "-1"},
      {{"convert", fPhoto, "-o", out, "--outline-window", "101"}, "101"},
      {{"convert", fPhoto, "-o", out, "--jobs", "0"}, "--jobs"},
      {{"convert", fPhoto, "-o", out, "--all-styles", "--style", "3"}, "--style"},
      {{"convert", fPhoto}, "--output"},
      {{"convert", fPhoto, "-o", fTmp.File("never.xyz")}, ".xyz"},
      {{"convert", fPhoto, fPhoto, "-o", fTmp.File("dir"), "--format", "webp"}, "webp"},
      {{"apply", fPhoto, out, "blur=abc"}, "blur=abc"},
      {{"apply", fPhoto, out, "blur=101"}, "0..100"},
      {{"apply", fPhoto, out, "bcs=1,2"}, "bcs=1,2"},
      {{"apply", fPhoto, out, "local-threshold=9,average,4"}, "average"},
      {{"apply", fPhoto, out, "flip=x"}, "flip=x"},
      {{"apply", fPhoto, out, "sharpen=3"}, "sharpen"},
      {{"apply", fPhoto, out, "threshold=300"}, "-1"},
      {{"apply", fPhoto, out, "resize=50y"}, "'50y' is not a geometry"},
      {{"apply", fPhoto, out, "--resize", "0x9"}, "the width must be a whole number"},
      {{"convert", fPhoto, "-o", out, "--resize", "50%", "--filter", "sharp"}, "sharp"},
      {{"apply", fPhoto, fTmp.File("never")}, "extension"},
      {{"compose", fPhoto, fPhoto, out, "--op", "nosuch"}, "nosuch"},
      {{"compose", fPhoto, fPhoto, out, "--op", "43"}, "43"},
      {{"compose", fPhoto, fPhoto, out, "--opacity", "256"}, "256"},
  };
  for (const TCase& c : cases) {
    std::string label;
    for (const std::string& a : c.Args) label += a + " ";
    SCOPED_TRACE(label);
    TRun r = Run(c.Args);
    // Status 2 stands for a wrong command line; a file that cannot be read or written gives 1.
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find(c.Named), std::string::npos) << r.Err;
    // The path is shared by the cases, so a file left by one of them would fail those after it as
    // well.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CommandsTest, AnOutputThatIsAnInputIsRefused) {
  const std::string before = ReadFile(fPhoto);
  fs::create_symlink(fPhoto, fTmp.File("link.png"));
  // The folder must exist, or the system could not resolve sub/../photo.png to the photo.
  fs::create_directories(fTmp.File("sub"));
  // The same file is reached by its own path, through a symbolic link and through "..", so
  // comparing the paths as text would miss some of these.
  const std::vector<std::vector<std::string>> cases = {
      {"apply", fPhoto, fPhoto},
      {"apply", fPhoto, fTmp.File("link.png"), "blur=1"},
      {"apply", fPhoto, fTmp.File("sub/../photo.png")},
      {"convert", fPhoto, "-o", fPhoto},
      {"convert", fPhoto, "-o", fTmp.Path()},  // folder: <folder>/photo.png is the photo
      {"convert", fPhoto, "-o", fTmp.File("x.png"), "--sheet", fTmp.File("link.png")},
      {"compose", fTmp.File("sub/../photo.png"), fTmp.File("link.png"), fPhoto},
  };
  for (const auto& args : cases) {
    TRun r = Run(args);
    EXPECT_EQ(r.Status, 2) << args.back() << ": " << r.Err;
    EXPECT_NE(r.Err.find("input"), std::string::npos) << r.Err;
    // Checked after each run, as a refusal that came after the output was opened could already
    // have emptied the photo.
    EXPECT_EQ(ReadFile(fPhoto), before);
  }
}

TEST_F(CommandsTest, PixelBudgetFromTheEnvironment) {
  // 97 x 61 x 3 bytes do not fit in 4000; they fit in the default.
  TRun small = Run({"info", fPhoto}, {"QUENBRILL_MAX_RASTER_BYTES=4000"});
  // The photo needs 97 * 61 * 3 = 17751 bytes. Going over the budget counts as a failure of that
  // file, hence 1; a budget that is not a number is a usage error, hence 2 below.
  EXPECT_EQ(small.Status, 1) << small.Out;
  EXPECT_NE(small.Err.find("photo.png"), std::string::npos) << small.Err;
  EXPECT_EQ(Run({"info", fPhoto}, {"QUENBRILL_MAX_RASTER_BYTES=100000000"}).Status, 0);
  TRun bad = Run({"info", fPhoto}, {"QUENBRILL_MAX_RASTER_BYTES=lots"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("lots"), std::string::npos) << bad.Err;
}

TEST_F(CommandsTest, ReadAndWriteFailuresExitOneAndNameTheFile) {
  // A GIF signature followed by one byte, which ends the file inside the screen descriptor.
  std::ofstream(fTmp.File("junk.gif")) << "GIF89a\x01";
  // An unknown extension on an input, photo.xyz, is a read failure with status 1, whereas on an
  // output it is a usage error with status 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"apply", fTmp.File("none.png"), fTmp.File("o.png")}, "none.png"},
      {{"apply", fTmp.File("junk.gif"), fTmp.File("o.png")}, "junk.gif"},
      {{"apply", fTmp.File("photo.xyz"), fTmp.File("o.png")}, "photo.xyz"},
      {{"apply", fPhoto, fTmp.File("no/such/dir/o.png")}, "o.png"},
      {{"compose", fPhoto, fTmp.File("none.bmp"), fTmp.File("o.png")}, "none.bmp"},
      {{"info", fTmp.File("none.tga")}, "none.tga"},
  };
  for (const auto& [args, named] : cases) {
    TRun r = Run(args);
    EXPECT_EQ(r.Status, 1) << named << ": " << r.Err;
    EXPECT_NE(r.Err.find(named), std::string::npos) << r.Err;
    // Exactly one line of error output: a second message about the same failure, or an added
    // warning, breaks this.
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    EXPECT_FALSE(fs::exists(fTmp.File("o.png")));
  }
}

}  // namespace
