// quenbrill convert, end to end: the program's files against what the
// window's controller writes for the same photo and look.
#include <pty.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "app/styles.h"
#include "cli_fixture.h"
#include "layers/blend.h"

using namespace clitest;

namespace {

// Runs the convert command as a separate program and checks its exit status, its standard error
// and the files it writes. For most checks a TController converts the same photo inside the test,
// and its SaveAs output is compared with the program's file by pixels, and in some tests byte by
// byte as well. The fixture gives each test a fresh folder holding one generated photo, and the
// outputs and references go there too. Two tests put standard error on a pseudo-terminal instead,
// because the progress line is drawn only there.
const char* const kFormats[] = {"png", "bmp", "tga", "pcx", "tif", "gif", "jpg"};

class ConvertTest : public ::testing::Test {
 protected:
  // The 160 by 100 size matters beyond this method: the sheet test hard-codes it as its cell size.
  // A failed ASSERT here makes googletest skip the test body, so no test runs without its photo.
  void SetUp() override {
    fPhoto = fTmp.File("photo.png");
    TRaster r;
    MakePhoto(r, 160, 100);
    ASSERT_TRUE(Save(r, fPhoto));
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

TEST_F(ConvertTest, AllStylesInEveryFormatEqualTheWindowsSave) {
  // The photo is converted once, and SelectStyle then switches this one controller from look to
  // look for all the formats.
  TController ref;
  ASSERT_TRUE(ref.Convert(fPhoto, 0));
  for (const char* fmt : kFormats) {
    SCOPED_TRACE(fmt);
    const std::string dir = fTmp.File(std::string("out-") + fmt);
    TRun r = Run({"convert", fPhoto, "-o", dir, "--all-styles", "--format", fmt});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // No progress line (stderr is not a terminal), only the summary.
    EXPECT_EQ(r.Err.rfind("quenbrill: 1 photo, 13 files in ", 0), 0u) << r.Err;
    // Together with the prefix check above, exactly one newline means the summary is the whole of
    // standard error.
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    for (const TStylePreset& s : kStyles) {
      SCOPED_TRACE(s.Name);
      char index[4];
      std::snprintf(index, sizeof index, "%02d", s.Index);
      std::string slug;
      // Rebuilds the file name from the preset: blanks become dashes and letters turn lower case,
      // so look 3, Cartoon Colours, is expected in photo-03-cartoon-colours.png. The cast matters
      // because tolower is undefined for negative char values.
      for (const char* c = s.Name; *c; ++c)
        slug += *c == ' ' ? '-' : char(std::tolower(static_cast<unsigned char>(*c)));
      const std::string got = dir + "/photo-" + index + "-" + slug + "." + fmt;
      ASSERT_TRUE(fs::exists(got)) << got;
      ref.Form->SelectStyle(s.Index);
      // The reference is overwritten for each look, so it has to be compared before the next turn
      // of the loop.
      const std::string want = fTmp.File(std::string("ref.") + fmt);
      ASSERT_TRUE(ref.SaveAs(want));
      EXPECT_TRUE(SamePicture(Load(got), Load(want)));
      // The same file, not only the same pixels: the writer threads draw
      // and save the look as the window's Save does. A TGA file carries the
      // second it was saved in, so there the pixels decide.
      if (std::string(fmt) != "tga") {
        // Comparing inside EXPECT_TRUE keeps googletest from printing both files in full when they
        // differ.
        EXPECT_TRUE(qbtest::ReadFile(got) == qbtest::ReadFile(want)) << "the files differ";
      }
    }
    // The folder is new for each format, so the count covers this run's files alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), kStyleCount)
        << "no temporary or extra files are left";
  }
}

TEST_F(ConvertTest, SingleLookWithOptionsEqualsTheWindowsSave) {
  // Args goes to the program and the other fields to the controller, so both must describe the
  // same look. In the table, -1 stands where the command line leaves the option out.
  struct TCase {
    std::vector<std::string> Args;
    int Style, Opacity;
    bool AutoEnhance;
    int Outline;
  };
  // The first row has no --style and expects look 0. Looks are chosen both by number and by name,
  // and the odd capitals in the second row show that case does not count. The last row passes 0
  // for opacity and outline, which must arrive as real values and not be taken for options left
  // out.
  const TCase cases[] = {
      {{}, 0, -1, false, -1},
      {{"--style", "cartoon COLOURS"}, 3, -1, false, -1},
      {{"--style", "9", "--opacity", "40"}, 9, 40, false, -1},
      {{"--style", "Photo Greyscale", "--auto-enhance"}, 5, -1, true, -1},
      {{"--style", "1", "--outline-window", "7"}, 1, -1, false, 7},
      {{"--style", "11", "--opacity", "0", "--outline-window", "0"}, 11, 0, false, 0},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string out = fTmp.File("single" + std::to_string(n++) + ".png");
    std::vector<std::string> args{"convert", fPhoto, "-o", out};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(out);
    TRun r = Run(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    // A new controller for each case, so that no opacity, enhancement or outline setting carries
    // over from the case before.
    TController ref;
    ASSERT_TRUE(ref.Convert(fPhoto, c.Style, c.Opacity, c.AutoEnhance, c.Outline));
    const std::string want = fTmp.File("want.png");
    ASSERT_TRUE(ref.SaveAs(want));
    EXPECT_TRUE(SamePicture(Load(out), Load(want)));
    EXPECT_TRUE(qbtest::ReadFile(out) == qbtest::ReadFile(want)) << "the files differ";
  }
}

TEST_F(ConvertTest, BundledSamplePhoto) {
  const std::string sample = qbtest::SourceDir() + "/data/sample/astronaut.jpg";
  // GTEST_SKIP returns from the test, so a tree without the sample reports a skip and not a
  // failure.
  if (!fs::exists(sample)) GTEST_SKIP() << "no " << sample;
  TController ref;
  ASSERT_TRUE(ref.Convert(sample, 0));
  const std::string dir = fTmp.File("astro");
  TRun r = Run({"convert", sample, "-o", dir, "--all-styles"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_TRUE(fs::exists(dir + "/astronaut-03-cartoon-colours.png"));
  for (const TStylePreset& s : kStyles) {
    ref.Form->SelectStyle(s.Index);
    ASSERT_TRUE(ref.SaveAs(fTmp.File("want.png")));
    // The looks are found by number, not by full name. Exactly one match per look is required,
    // since with none the comparison inside the loop would never run and the test would pass
    // unnoticed.
    int found = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      char prefix[32];
      // The two digits and the closing dash keep numbers apart: look 1 searches for astronaut-01-
      // and cannot match astronaut-10-.
      std::snprintf(prefix, sizeof prefix, "astronaut-%02d-", s.Index);
      if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
      ++found;
      EXPECT_TRUE(SamePicture(Load(e.path().string()), Load(fTmp.File("want.png")))) << s.Name;
    }
    EXPECT_EQ(found, 1) << s.Name;
  }
  // One look to a JPEG file.
  TRun j = Run({"convert", sample, "-o", fTmp.File("astro.jpg"), "--style", "Cartoon Outline"});
  ASSERT_EQ(j.Status, 0) << j.Err;
  // The controller still holds the sample, so choosing look 4, the index of Cartoon Outline, is
  // enough for a new reference.
  ref.Form->SelectStyle(4);
  ASSERT_TRUE(ref.SaveAs(fTmp.File("want.jpg")));
  EXPECT_TRUE(SamePicture(Load(fTmp.File("astro.jpg")), Load(fTmp.File("want.jpg"))));
}

TEST_F(ConvertTest, ExportLayersWritesTheSevenLayersAndTheirTable) {
  const std::string dir = fTmp.File("layers");
  TRun r = Run({"convert", fPhoto, "-o", fTmp.File("out.png"), "--style", "9", "--opacity", "77",
                "--export-layers", dir});
  ASSERT_EQ(r.Status, 0) << r.Err;
  TController ref;
  ASSERT_TRUE(ref.Convert(fPhoto, 9, 77));
  // A reference into ref's form, not a copy: the layers read below are those the controller's
  // conversion left there.
  TImageView& view = ref.Form->View();
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    TRaster got = Load(dir + "/layer" + std::to_string(i) + ".png");
    EXPECT_TRUE(SamePicture(got, *view.Layers(i)->Bitmap));
  }
  std::istringstream tsv(ReadFile(dir + "/layers.tsv"));
  std::string line;
  std::getline(tsv, line);
  EXPECT_EQ(line, "index\tVisible\tOperation\tTransparency\tPosX\tPosY\tPixelFormat");
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(std::getline(tsv, line));
    const TLayer* l = view.Layers(i);
    std::ostringstream want;
    // Builds the expected row from the live layer, with Visible as 1 or 0 and the operation by its
    // text in kBlendTable. A row therefore has seven tab-separated fields, in the order of the
    // header checked above.
    want << i << '\t' << (l->Visible ? 1 : 0) << '\t' << kBlendTable[l->Operation].text << '\t'
         << l->Transparency << '\t' << l->PosX << '\t' << l->PosY << '\t'
         << PixelFormatName(l->Bitmap->PixelFormat());
    EXPECT_EQ(line, want.str());
  }
  // The header and seven rows have been read by now, so a further line would mean an extra row.
  EXPECT_FALSE(std::getline(tsv, line));
  // Look 9 with the slider at 77: layers 3..6 share 77, layer 2 is MIN.
  EXPECT_EQ(view.Layers(5)->Transparency, 77);
  EXPECT_EQ(view.Layers(2)->Operation, blMIN);
}

// Sums of the three channels over a rectangle.
double MeanOf(const TRaster& aR, int aX, int aY, int aW, int aH) {
  TRaster c;
  ConvertRaster(aR, c, pf24RGB);
  double s = 0;
  for (int y = aY; y < aY + aH; ++y)
    for (int x = aX * 3; x < (aX + aW) * 3; ++x) s += c.ScanLine(y)[x];
  return s / (double(aW) * aH * 3);
}

TEST_F(ConvertTest, SheetHoldsTheThirteenLooksInStyleOrder) {
  // A photo no larger than a cell is placed unscaled, so each cell is the
  // look's picture itself.
  const std::string dir = fTmp.File("looks");
  TRun r = Run({"convert", fPhoto, "-o", dir, "--all-styles", "--sheet", fTmp.File("sheet.png")});
  ASSERT_EQ(r.Status, 0) << r.Err;
  TRaster sheet = Load(fTmp.File("sheet.png"));
  // The sheet has a gap around and between its cells, so five columns need six gaps and three rows
  // need four: 5 * 160 + 6 * 8 = 848 wide and 3 * 100 + 4 * 8 = 332 high.
  const int w = 160, h = 100, gap = 8, cols = 5;
  ASSERT_EQ(sheet.Width(), cols * w + (cols + 1) * gap);
  ASSERT_EQ(sheet.Height(), 3 * h + 4 * gap);
  for (const TStylePreset& s : kStyles) {
    char name[80];
    std::snprintf(name, sizeof name, "/photo-%02d-", s.Index);
    std::string file;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().string().find(name) != std::string::npos) file = e.path().string();
    TRaster look = Load(file);
    TRaster cell;
    cell.Allocate(w, h, pf24RGB);
    TRaster sheet24;
    ConvertRaster(sheet, sheet24, pf24RGB);
    // Cells fill row by row. Look 7 is in column 7 % 5 = 2 and row 7 / 5 = 1, so its corner is at
    // x = 8 + 2 * 168 = 344 and y = 8 + 1 * 108 = 116.
    sheet24.CopyRectTo(cell, gap + (s.Index % cols) * (w + gap), gap + (s.Index / cols) * (h + gap),
                       0, 0, w, h);
    EXPECT_TRUE(SamePicture(cell, look)) << s.Name;
  }
  EXPECT_EQ(sheet.GetPixelRGB(cols * w + (cols + 1) * gap - 1, 2 * h + 3 * gap + 5), 0xFFFFFFu)
      << "the two unused cells stay white";

  // Without --all-styles the same sheet comes from the same looks.
  TRun r2 =
      Run({"convert", fPhoto, "-o", fTmp.File("one.png"), "--sheet", fTmp.File("sheet2.png")});
  ASSERT_EQ(r2.Status, 0) << r2.Err;
  EXPECT_TRUE(SamePicture(Load(fTmp.File("sheet2.png")), sheet));

  // A larger photo is scaled down to cells of 400 pixels on the longer side.
  TRaster big;
  MakePhoto(big, 900, 500, 3);
  ASSERT_TRUE(Save(big, fTmp.File("big.bmp")));
  TRun r3 = Run({"convert", fTmp.File("big.bmp"), "-o", fTmp.File("big-out.png"), "--style", "3",
                 "--sheet", fTmp.File("big-sheet.png")});
  ASSERT_EQ(r3.Status, 0) << r3.Err;
  TRaster bigSheet = Load(fTmp.File("big-sheet.png"));
  // 900 by 500 scaled to 400 on the longer side gives a height of 500 * 400 / 900 = 222.2, so 222.
  // The sheet is then 2048 by 698.
  const int cw = 400, ch = 222;
  ASSERT_EQ(bigSheet.Width(), cols * cw + (cols + 1) * gap);
  ASSERT_EQ(bigSheet.Height(), 3 * ch + 4 * gap);
  TRaster look3 = Load(fTmp.File("big-out.png"));
  // Scaling changes single pixels but hardly the average, so the means are compared with a small
  // tolerance. Look 3 is in the first row, its cell starting at x = 8 + 3 * 408 = 1232.
  EXPECT_NEAR(MeanOf(bigSheet, gap + 3 * (cw + gap), gap, cw, ch), MeanOf(look3, 0, 0, 900, 500),
              1.5);
}

TEST_F(ConvertTest, SeveralPhotosGetTheirOwnSheetsAndLayerFolders) {
  TRaster r;
  MakePhoto(r, 50, 40, 7);
  ASSERT_TRUE(Save(r, fTmp.File("b.tga")));
  TRun run =
      Run({"convert", fPhoto, fTmp.File("b.tga"), "-o", fTmp.File("out"), "--sheet",
           fTmp.File("sheets/s.png"), "--export-layers", fTmp.File("layers"), "--format", "bmp"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  // With several inputs -o names a folder. One look per photo needs no number in the name, so the
  // stem and the chosen format make it up.
  EXPECT_TRUE(fs::exists(fTmp.File("out/photo.bmp")));
  EXPECT_TRUE(fs::exists(fTmp.File("out/b.bmp")));
  for (const char* stem : {"photo", "b"}) {
    EXPECT_TRUE(fs::exists(fTmp.File(std::string("layers/") + stem + "/layer6.png"))) << stem;
    EXPECT_TRUE(fs::exists(fTmp.File(std::string("layers/") + stem + "/layers.tsv"))) << stem;
  }
  // Each photo's sheet is the one a run of that photo alone writes.
  TRun alone = Run({"convert", fTmp.File("b.tga"), "-o", fTmp.File("b.png"), "--sheet",
                    fTmp.File("b-sheet.png")});
  ASSERT_EQ(alone.Status, 0) << alone.Err;
  // With two photos the sheet name gets the stem added, s.png becoming s-b.png, while the run with
  // one photo uses the given name as it is.
  EXPECT_TRUE(SamePicture(Load(fTmp.File("sheets/s-b.png")), Load(fTmp.File("b-sheet.png"))));
  EXPECT_TRUE(fs::exists(fTmp.File("sheets/s-photo.png")));
}

TEST_F(ConvertTest, BatchWithBrokenFilesDoesTheRestAndNamesEachFailure) {
  TRaster r;
  MakePhoto(r, 90, 60, 2);
  ASSERT_TRUE(Save(r, fTmp.File("b.png")));
  MakePhoto(r, 70, 80, 3);
  ASSERT_TRUE(Save(r, fTmp.File("c.bmp")));
  std::ofstream(fTmp.File("bad.png")) << "this is not a picture";
  const std::string out = fTmp.File("batch");
  fs::create_directories(out);
  // This folder is used only by the last run of the test. The loop writes to batch1 and batch3,
  // because the job count is appended to the name.
  std::ofstream(out + "/bad.png") << "keep";  // a failure must not touch what is there
  const std::vector<std::string> inputs{fPhoto, fTmp.File("bad.png"), fTmp.File("b.png"),
                                        fTmp.File("missing.png"), fTmp.File("c.bmp")};
  // One job and three must give the same files and the same messages in the same order, even if
  // photos finish out of turn.
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-o", out + jobs, "--jobs", jobs});
    TRun run = Run(args);
    EXPECT_EQ(run.Status, 1);
    for (const char* name : {"photo.png", "b.png", "c.png"}) {
      TController ref;
      // The output is PNG whatever the input was, so c.png has to be traced back to c.bmp.
      const std::string src = std::string(name) == "c.png" ? fTmp.File("c.bmp") : fTmp.File(name);
      ASSERT_TRUE(ref.Convert(src, 0));
      ASSERT_TRUE(ref.SaveAs(fTmp.File("want.png")));
      EXPECT_TRUE(SamePicture(Load(out + jobs + "/" + name), Load(fTmp.File("want.png")))) << name;
    }
    EXPECT_FALSE(fs::exists(out + jobs + "/bad.png"));
    EXPECT_FALSE(fs::exists(out + jobs + "/missing.png"));
    // One line per failure, naming the file, in input order, then the summary.
    std::istringstream err(run.Err);
    std::string l1, l2, l3, l4;
    std::getline(err, l1);
    std::getline(err, l2);
    std::getline(err, l3);
    EXPECT_NE(l1.find("bad.png"), std::string::npos) << run.Err;
    EXPECT_NE(l2.find("missing.png"), std::string::npos) << run.Err;
    // The summary counts all five inputs as photos but only the three results as files; the two
    // failures are told after the time.
    EXPECT_EQ(l3.rfind("quenbrill: 5 photos, 3 files in ", 0), 0u) << run.Err;
    EXPECT_NE(l3.find(" s; 2 failed"), std::string::npos) << run.Err;
    EXPECT_FALSE(std::getline(err, l4)) << run.Err;
  }
  TRun keep = Run({"convert", fTmp.File("bad.png"), "-o", out + "/bad.png"});
  EXPECT_EQ(keep.Status, 1);
  EXPECT_EQ(ReadFile(out + "/bad.png"), "keep");
}

// Runs the program with stderr on a pseudo-terminal; returns what it drew there.
std::string RunOnTerminal(const std::vector<std::string>& aArgs, int& aStatus) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 2 is moved to the terminal. The child also closes the master, which belongs to
  // the reading side.
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  posix_spawn_file_actions_addclose(&fa, master);
  const pid_t pid = StartCli(aArgs, &fa);
  posix_spawn_file_actions_destroy(&fa);
  // Must come after the spawn, which still needs the slave, and before the reader is joined: while
  // this process held the slave open, read() on the master would wait for ever instead of failing.
  close(slave);
  if (pid < 0) return "spawn failed";
  std::string seen;
  // Reads while the child is running. A terminal buffers only a little, so a child that draws more
  // would block on its write and WaitCli would never see it end.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  });
  aStatus = WaitCli(pid);
  reader.join();  // read() fails once the child's side is closed and drained
  close(master);
  return seen;
}

TEST_F(ConvertTest, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
  int status = -1;
  std::string drawn = RunOnTerminal({"convert", fPhoto, "-o", fTmp.File("tty.png")}, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(drawn.find("photo.png"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("%"), std::string::npos) << drawn;
  // The same command with --quiet, so the missing line can only come from that option.
  drawn = RunOnTerminal({"convert", fPhoto, "-o", fTmp.File("tty.png"), "--quiet"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drawn, "");
}

TEST_F(ConvertTest, TerminalFigureRisesOnceOverTheWholeBatch) {
  TRaster r;
  // Large enough (one look on one thread) that the line, drawn at most ten
  // times a second and by the clock, is drawn more than once.
  MakePhoto(r, 2400, 1600, 2);
  ASSERT_TRUE(Save(r, fTmp.File("b.bmp")));
  // One look, every look with layers and a sheet: reading, converting and
  // the writing in one figure, photo after photo.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-o", fTmp.File("one"), "--threads", "1"},
        {"-o", fTmp.File("all"), "--all-styles", "--export-layers", fTmp.File("layers"), "--sheet",
         fTmp.File("sheet.png")}}) {
    // The two option lists have 4 and 7 entries, so the size tells them apart in a failure
    // message.
    SCOPED_TRACE(extra.size());
    std::vector<std::string> args{"convert", fPhoto, fTmp.File("b.bmp"), "--jobs", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    int status = -1;
    const std::string drawn = RunOnTerminal(args, status);
    EXPECT_EQ(status, 0) << drawn;
    std::vector<int> figures;
    // Picks each number standing directly before a percent sign out of everything drawn, in
    // drawing order.
    const std::regex percent("(\\d+)%");
    for (std::sregex_iterator it(drawn.begin(), drawn.end(), percent), end; it != end; ++it)
      figures.push_back(std::stoi((*it)[1]));
    // With fewer than two figures the comparison below would have nothing to check and would pass.
    ASSERT_GE(figures.size(), 2u) << drawn;
    for (size_t i = 1; i < figures.size(); ++i)
      EXPECT_GE(figures[i], figures[i - 1]) << "figure " << i << " in " << drawn;
    // One line for the batch, not one per photo: no photo's name in it.
    EXPECT_NE(drawn.find("0/2 photos ["), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("b.bmp"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(", ETA "), std::string::npos) << drawn;
  }
}

}  // namespace
