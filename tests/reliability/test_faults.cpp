// Faults around saving and start-up: a save killed at random moments, a
// disk that fills up during a save, and settings files that are damaged.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "app/Unit1.h"
#include "app/headless.h"
#include "rel_util.h"

namespace {

using namespace qbrel;

// ---- a save killed with SIGKILL ----------------------------------------------------------

// What the target holds after a round: exactly one of the pictures.
int WhichPicture(const std::string& aPath, const TRaster& aA, const TRaster& aB) {
  const TRaster got = Load(aPath);
  if (got.IsEmpty()) return -1;
  if (qbtest::SamePixels(got, aA)) return 0;
  if (qbtest::SamePixels(got, aB)) return 1;
  return -2;
}

// Each round kills a save of the other picture over the target after a
// random delay spread over the time a save takes, in a forked copy of this
// process (TImageIO::SaveToFile) or in the command line (`quenbrill apply`).
// Whenever the kill lands, the target decodes completely to the old or the
// new picture, and at most the one temporary of the killed writer is left.
TEST(Faults, SaveKilledAtRandomMomentsKeepsOldOrNewFile) {
  qbtest::TTempDir dir;
  const uint32_t seed = 20261230;
  std::mt19937 rng(seed);
  std::cout << "[ seed     ] " << seed << "\n";
  TRaster pictures[2];
  MakePhoto(pictures[0], 3000, 2000, 1);
  MakePhoto(pictures[1], 3000, 2000, 2);
  // The command line reads the picture it writes from a file.
  const std::string sources[2] = {dir.File("a-source.bmp"), dir.File("b-source.bmp")};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Save(pictures[i], sources[i]), "");

  int kills = 0, finished = 0;
  for (const char* ext : {"png", "bmp", "tif"}) {
    const std::string name = std::string("target.") + ext;
    const std::string target = dir.File(name);
    ASSERT_EQ(Save(pictures[0], target), "");
    int holds = 0;
    // How long one save takes here, to spread the kills over it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Save(pictures[1], dir.File(std::string("timing.") + ext)), "");
    const double saveSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove(dir.File(std::string("timing.") + ext));

    for (int round = 0; round < 8; ++round) {
      const bool viaCli = round % 4 == 3;
      const int writing = 1 - holds;
      // The command line also spends time reading its input first.
      const double spread = saveSeconds * (viaCli ? 2.5 : 1.3);
      const double delay = std::uniform_real_distribution<double>(0, spread)(rng);
      SCOPED_TRACE(name + " round " + std::to_string(round) + (viaCli ? " (cli)" : "") + " delay " +
                   std::to_string(delay));
      std::vector<std::string> args{"apply", sources[writing], target};
      std::vector<char*> argv;
      std::string binary = QB_CLI_BINARY;
      argv.push_back(binary.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (viaCli) {
          ::execv(argv[0], argv.data());
          ::_exit(127);
        }
        TImageIO io(&pictures[writing]);
        io.SaveToFile(target);
        ::_exit(io.Aborting() ? 1 : 0);
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      const bool killed = WIFSIGNALED(status);
      if (killed)
        ++kills;
      else {
        ++finished;
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }

      const int found = WhichPicture(target, pictures[0], pictures[1]);
      ASSERT_GE(found, 0) << (found == -1 ? "the target does not decode"
                                          : "the target holds a mix");
      if (!killed) {
        EXPECT_EQ(found, writing);
      }
      const std::vector<std::string> temps = TempsOf(dir.Path(), name);
      EXPECT_LE(temps.size(), killed ? 1u : 0u);
      for (const std::string& t : temps) {
        // Only the killed writer's own temporary.
        EXPECT_EQ(t.rfind("." + name + ".tmp" + std::to_string(pid) + "-", 0), 0u) << t;
        fs::remove(dir.File(t));
      }
      holds = found;
    }
    // Nothing else appeared beside the target.
    for (const std::string& n : ListDir(dir.Path()))
      EXPECT_TRUE(n == name || n.rfind("target.", 0) == 0 ||
                  n.find("-source.bmp") != std::string::npos)
          << n;
  }
  std::cout << "[ figures  ] " << kills << " saves killed, " << finished << " finished first\n";
  EXPECT_GT(kills, 0);
}

// A save replaces the file by renaming a temporary over it; the picture the
// user had made private (0600) must stay private.
TEST(Faults, SaveOverAFileKeepsItsPermissions) {
  qbtest::TTempDir dir;
  const std::string target = dir.File("private.png");
  TRaster a, b;
  MakePhoto(a, 40, 30, 1);
  MakePhoto(b, 40, 30, 2);
  ASSERT_EQ(Save(a, target), "");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(Save(b, target), "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
  EXPECT_TRUE(qbtest::SamePixels(Load(target), b));
}

// Saving to a symbolic link updates the picture it points to and leaves the
// link a link.
TEST(Faults, SaveThroughASymbolicLinkWritesTheLinkedFile) {
  qbtest::TTempDir dir;
  fs::create_directory(dir.File("real"));
  const std::string real = dir.File("real/picture.png"), link = dir.File("link.png");
  TRaster a, b;
  MakePhoto(a, 40, 30, 1);
  MakePhoto(b, 40, 30, 2);
  ASSERT_EQ(Save(a, real), "");
  fs::create_symlink(real, link);
  ASSERT_EQ(Save(b, link), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(qbtest::SamePixels(Load(real), b));
  EXPECT_EQ(TempsOf(dir.File("real"), "picture.png").size(), 0u);
}

// ---- a full disk -----------------------------------------------------------------------

// A 1 MiB tmpfs mounted in a scratch folder for the test (needs root).
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fMount = fDir.File("disk");
    fs::create_directory(fMount);
    if (::mount("tmpfs", fMount.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a 1 MiB tmpfs on " << fMount << " (" << std::strerror(errno)
                   << "); the full-disk tests need root";
    fMounted = true;
  }
  void TearDown() override {
    if (fMounted) ::umount2(fMount.c_str(), MNT_DETACH);
  }
  qbtest::TTempDir fDir;
  std::string fMount;
  bool fMounted = false;
};

struct TDiskCase {
  const char* Ext;
  int OldW, OldH;  // the picture already on the disk
  int NewW, NewH;  // the noise picture saved over it
};

// Noise does not compress, so each new picture needs more than the disk
// has; the last row's new picture would fit on the empty disk, but not
// beside the old file it replaces.
const TDiskCase kDiskCases[] = {
    {"png", 64, 48, 1000, 800},  {"bmp", 64, 48, 700, 600},   {"tif", 64, 48, 700, 600},
    {"tga", 64, 48, 700, 600},   {"pcx", 64, 48, 700, 600},   {"gif", 64, 48, 1400, 1000},
    {"jpg", 64, 48, 2400, 2000}, {"bmp", 450, 450, 460, 440},
};

TEST_F(FullDisk, SaveThatDoesNotFitFailsAndKeepsTheOldFile) {
  for (const TDiskCase& c : kDiskCases) {
    const std::string name = std::string("old.") + c.Ext;
    const std::string target = fMount + "/" + name;
    SCOPED_TRACE(name + " new " + std::to_string(c.NewW) + "x" + std::to_string(c.NewH));
    TRaster old;
    MakePhoto(old, c.OldW, c.OldH, 5);
    ASSERT_EQ(Save(old, target), "");
    const TRaster before = Load(target);
    ASSERT_FALSE(before.IsEmpty());

    TRaster noise;
    qbtest::RandomImage(noise, c.NewW, c.NewH, 9);
    TImageIO io(&noise);
    ASSERT_NO_THROW(io.SaveToFile(target));
    EXPECT_TRUE(io.Aborting());
    EXPECT_NE(io.LastError().find(name), std::string::npos) << io.LastError();
    EXPECT_NE(io.LastError().find(std::strerror(ENOSPC)), std::string::npos) << io.LastError();
    EXPECT_TRUE(qbtest::SamePixels(Load(target), before));
    EXPECT_EQ(ListDir(fMount), std::vector<std::string>{name});
    fs::remove(target);
  }
}

// The command line reports the same and exits 1, for apply and convert
// (whose look of a noise picture, written as BMP, cannot fit either).
TEST_F(FullDisk, CommandLineReportsTheFullDiskAndKeepsTheOldFile) {
  TRaster noise;
  qbtest::RandomImage(noise, 1000, 800, 9);
  const std::string source = fDir.File("noise.bmp");
  ASSERT_EQ(Save(noise, source), "");
  struct TCommand {
    const char* Target;
    std::vector<std::string> Args;
  };
  const TCommand commands[] = {
      {"out.png", {"apply", source}},
      {"out.bmp", {"convert", source, "--quiet", "--style", "0", "-o"}},
  };
  for (const TCommand& c : commands) {
    SCOPED_TRACE(c.Args[0]);
    const std::string target = fMount + "/" + c.Target;
    TRaster old;
    MakePhoto(old, 64, 48, 5);
    ASSERT_EQ(Save(old, target), "");
    const TRaster before = Load(target);
    std::vector<std::string> args = c.Args;
    args.push_back(target);
    const TChild r = RunCli(args, fDir.Path(), 60);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_NE(r.Err.find(c.Target), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(std::strerror(ENOSPC)), std::string::npos) << r.Err;
    EXPECT_TRUE(qbtest::SamePixels(Load(target), before));
    EXPECT_EQ(ListDir(fMount), std::vector<std::string>{c.Target});
    fs::remove(target);
  }
}

// ---- damaged settings files ------------------------------------------------------------

// Points $XDG_CONFIG_HOME at a scratch folder for the life of the object.
class TConfigHome {
 public:
  TConfigHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) fOld = old;
    ::setenv("XDG_CONFIG_HOME", fDir.Path().c_str(), 1);
    fs::create_directories(fDir.File("Harvane"));
  }
  ~TConfigHome() {
    if (fOld)
      ::setenv("XDG_CONFIG_HOME", fOld->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string IniPath() const { return fDir.File("Harvane/Quenbrill.ini"); }

 private:
  qbtest::TTempDir fDir;
  std::optional<std::string> fOld;
};

std::string RandomBytes(size_t aCount, uint32_t aSeed) {
  std::mt19937 rng(aSeed);
  std::string s(aCount, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

struct TSettingsCase {
  const char* What;
  std::string Text;
};

// Files whose placement is unusable: the window keeps its design bounds and
// is not maximised.
std::vector<TSettingsCase> OddSettings() {
  using namespace std::string_literals;
  return {
      {"empty", ""},
      {"garbage text", "this is not a settings file\n%%%%\n==\n[\n]\n"},
      {"huge numbers",
       "[Main]\nLeft=-2147483649\nTop=4294967296\nWidth=99999999999999999999\n"
       "Height=600\nMaximized=99999999999999999999\n"},
      {"huge height", "[Main]\nLeft=0\nTop=0\nWidth=800\nHeight=1e9\n"},
      {"negative size", "[Main]\nLeft=10\nTop=10\nWidth=-800\nHeight=-600\n"},
      {"binary bytes", RandomBytes(4096, 7)},
      {"binary inside values",
       "[Main]\nLeft=1\x01\nTop=\xff\xfe\nWidth=800\0\x7f\nHeight=6\x80"
       "00\n"s},
      {"keys without a section", "Left=10\nTop=10\nWidth=800\nHeight=600\nMaximized=1\n"},
      {"another section only", "[Other]\nLeft=10\nTop=10\nWidth=800\nHeight=600\nMaximized=1\n"},
      {"unclosed section header", "[Main\nLeft=10\nTop=10\nWidth=800\nHeight=600\nMaximized=1\n"},
      {"one endless line", std::string(3 << 20, 'W')},
      {"nul bytes only", std::string(1000, '\0')},
  };
}

TEST(Settings, DamagedFileLeavesTheDesignBoundsAndDoesNotCrash) {
  for (const TSettingsCase& c : OddSettings()) {
    SCOPED_TRACE(c.What);
    TConfigHome home;
    WriteFile(home.IniPath(), c.Text);
    THeadlessPlatform platform;
    const TWindowPlacement design = platform.Placement;
    {
      TForm1 form(platform);
      EXPECT_EQ(form.SettingsPath(), home.IniPath());
      EXPECT_FALSE(platform.BoundsSet);
      EXPECT_FALSE(platform.Maximized);
      EXPECT_EQ(platform.Placement.Normal, design.Normal);
      // Closing writes a clean file that reads back as the design bounds.
      form.FormClose();
    }
    THeadlessPlatform again;
    TForm1 reopened(again);
    EXPECT_TRUE(again.BoundsSet);
    EXPECT_EQ(again.Placement.Normal, design.Normal);
    EXPECT_FALSE(again.Maximized);
  }
}

// A settings path that is a folder, or a folder that cannot hold the file:
// nothing is read, closing does not crash and nothing is left behind.
TEST(Settings, UnreadableSettingsPlaceIsHarmless) {
  TConfigHome home;
  fs::create_directory(home.IniPath());
  THeadlessPlatform platform;
  {
    TForm1 form(platform);
    EXPECT_FALSE(platform.BoundsSet);
    form.FormClose();
  }
  EXPECT_TRUE(fs::is_directory(home.IniPath()));
  const std::vector<std::string> left = ListDir(fs::path(home.IniPath()).parent_path().string());
  EXPECT_EQ(left, std::vector<std::string>{"Quenbrill.ini"});
}

TEST(Settings, ValidFileRestoresExactly) {
  struct TValid {
    const char* Text;
    TRect Normal;
    bool Maximized;
  };
  const TValid cases[] = {
      {"[Main]\nLeft=10\nTop=20\nWidth=800\nHeight=600\nMaximized=0\n", {10, 20, 810, 620}, false},
      {"[main]\r\nleft = -1200\r\ntop=-40\r\nwidth=1024\r\nheight=700\r\nmaximized=1\r\n",
       {-1200, -40, -176, 660},
       true},
  };
  for (const TValid& c : cases) {
    SCOPED_TRACE(c.Text);
    TConfigHome home;
    WriteFile(home.IniPath(), c.Text);
    THeadlessPlatform platform;
    {
      TForm1 form(platform);
      EXPECT_TRUE(platform.BoundsSet);
      EXPECT_EQ(platform.Placement.Normal, c.Normal);
      EXPECT_EQ(platform.Maximized, c.Maximized);
      form.FormClose();
    }
    THeadlessPlatform again;
    TForm1 reopened(again);
    EXPECT_EQ(again.Placement.Normal, c.Normal);
    EXPECT_EQ(again.Maximized, c.Maximized);
  }
}

// Every key is a valid int, but Left + Width (and Top + Height) do not fit
// in one: a window rectangle with such edges cannot be built (the platforms
// add them in int), so the placement is as odd as a missing one.
TEST(Settings, PlacementWhoseEdgesOverflowIsNotAskedFor) {
  TConfigHome home;
  WriteFile(home.IniPath(),
            "[Main]\nLeft=2147483647\nTop=2147483000\nWidth=2147483647\nHeight=1000\n");
  THeadlessPlatform platform;
  const TWindowPlacement design = platform.Placement;
  TForm1 form(platform);
  EXPECT_FALSE(platform.BoundsSet) << "right edge " << platform.Placement.Normal.Right
                                   << ", bottom edge " << platform.Placement.Normal.Bottom;
  EXPECT_EQ(platform.Placement.Normal, design.Normal);
}

}  // namespace
