// quenbrill convert over many photos: folders, lists of paths, shards,
// --skip-existing, the summary line, a batch stopped by a signal, and a
// batch run under GNU Parallel.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli_fixture.h"

namespace {

using namespace clitest;

// The built program started with standard input from aStdin, its output in
// files of aScratch (StartCli: the signals at their default actions, as a
// shell starts a job).
struct TSpawn {
  pid_t Pid = -1;
  std::string ErrPath;
};

TSpawn Spawn(const std::vector<std::string>& aArgs, const std::string& aScratch,
             const std::vector<std::string>& aEnv = {}, const std::string& aStdin = "/dev/null") {
  TSpawn s;
  s.ErrPath = aScratch + "/.stderr";
  const std::string outPath = aScratch + "/.stdout";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, aStdin.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, s.ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  s.Pid = StartCli(aArgs, &fa, aEnv);
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

TRun Wait(const TSpawn& aSpawn) {
  TRun r;
  r.Status = WaitCli(aSpawn.Pid);
  if (r.Status >= 0) r.Err = ReadFile(aSpawn.ErrPath);
  return r;
}

// Every file below aDir, as paths relative to it (hidden ones included).
// The batch may be removing temporaries meanwhile: nothing here touches a
// file again after the listing named it.
std::set<std::string> FilesBelow(const std::string& aDir) {
  std::set<std::string> out;
  std::error_code ec, typeError;
  for (auto it = fs::recursive_directory_iterator(aDir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(typeError)) out.insert(it->path().lexically_relative(aDir).string());
  return out;
}

bool IsTemporary(const std::string& aRelative) {
  return fs::path(aRelative).filename().string().find(".tmp") != std::string::npos;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { MakePhoto(fSmall, 40, 30); }
  std::string Put(const std::string& aRelative, uint32_t aSeed = 1) {
    const std::string path = fTmp.File(aRelative);
    fs::create_directories(fs::path(path).parent_path());
    TRaster r;
    MakePhoto(r, 40 + int(aSeed), 30, aSeed);
    EXPECT_TRUE(Save(r, path)) << path;
    return path;
  }
  TRun Run(const std::vector<std::string>& aArgs, const std::vector<std::string>& aEnv = {},
           const std::string& aStdin = "/dev/null") {
    return Wait(Spawn(aArgs, fTmp.Path(), aEnv, aStdin));
  }
  void WriteText(const std::string& aPath, const std::string& aText) {
    std::ofstream(aPath, std::ios::binary) << aText;
  }
  qbtest::TTempDir fTmp;
  TRaster fSmall;
};

// A folder: the pictures in it by content (a TGA by its extension), sorted
// by name; with -r its subfolders too, kept below the output folder; other
// files are noticed once and not failures; hidden files, links that loop
// and the output folder inside the tree are passed over.
TEST_F(BatchTest, FolderIsSearchedForPicturesByContent) {
  const std::string in = fTmp.File("in");
  Put("in/b.png", 1);
  Put("in/a.bmp", 2);
  Put("in/sub/deep/c.tga", 3);
  Put("in/sub/d.pcx", 4);
  Put("in/.hidden.png", 5);
  WriteText(fTmp.File("in/notes.txt"), "not a picture\n");
  WriteText(fTmp.File("in/empty.jpg"), "");
  fs::create_directory_symlink("..", fTmp.File("in/sub/loop"));
  fs::create_directory_symlink(".", fTmp.File("in/sub/deep/self"));

  const TRun flat = Run({"convert", in, "-o", fTmp.File("flat")});
  EXPECT_EQ(flat.Status, 0) << flat.Err;
  EXPECT_EQ(FilesBelow(fTmp.File("flat")), (std::set<std::string>{"a.png", "b.png"}));
  EXPECT_NE(flat.Err.find("skipped 2 files that are not a picture"), std::string::npos) << flat.Err;
  EXPECT_NE(flat.Err.find("1 subfolder not searched"), std::string::npos) << flat.Err;
  EXPECT_NE(flat.Err.find("quenbrill: 2 photos, 2 files in "), std::string::npos) << flat.Err;

  const std::string out = fTmp.File("in/out");  // inside the tree it searches
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const TRun deep = Run({"convert", in, "-r", "-o", out, "--jobs", "1", "-v"});
    EXPECT_EQ(deep.Status, 0) << deep.Err;
    EXPECT_EQ(FilesBelow(out),
              (std::set<std::string>{"a.png", "b.png", "sub/d.png", "sub/deep/c.png"}));
    // Started in name order of the paths below the folder.
    std::vector<std::string> started;
    const std::regex line("quenbrill: (\\S+): started");
    for (std::sregex_iterator it(deep.Err.begin(), deep.Err.end(), line), end; it != end; ++it)
      started.push_back((*it)[1]);
    EXPECT_EQ(started, (std::vector<std::string>{"a.bmp", "b.png", "d.pcx", "c.tga"})) << deep.Err;
  }
  TController ref;
  ASSERT_TRUE(ref.Convert(fTmp.File("in/sub/deep/c.tga"), 0));
  ASSERT_TRUE(ref.SaveAs(fTmp.File("want.png")));
  EXPECT_TRUE(SamePicture(Load(out + "/sub/deep/c.png"), Load(fTmp.File("want.png"))));

  const TRun quiet = Run({"convert", in, "-o", fTmp.File("quiet"), "--quiet"});
  EXPECT_EQ(quiet.Status, 0);
  EXPECT_EQ(quiet.Err.find("photos,"), std::string::npos) << "no summary with --quiet";
}

// --files-from: one path a line (CR of CRLF and empty lines dropped), NUL
// separated with -0, '-' for standard input; a folder in it is searched.
TEST_F(BatchTest, FilesFromReadsListsAsTarAndXargsWriteThem) {
  const std::string x = Put("x.png", 1), y = Put("with space.png", 2), z = Put("new\nline.png", 3);
  Put("dir/w.png", 4);
  struct TCase {
    const char* Name;
    std::string List;
    bool Null;
    bool Stdin;
    std::set<std::string> Want;
  };
  const TCase cases[] = {
      {"lines", x + "\r\n\n" + y + "\n", false, false, {"x.png", "with space.png"}},
      {"nul", x + '\0' + z + '\0' + '\0', true, false, {"x.png", "new\nline.png"}},
      {"stdin", y + "\n" + fTmp.File("dir"), false, true, {"with space.png", "w.png"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string list = fTmp.File(std::string(c.Name) + ".list");
    WriteText(list, c.List);
    const std::string out = fTmp.File(std::string("out-") + c.Name);
    std::vector<std::string> args{"convert", "--files-from", c.Stdin ? "-" : list, "-o", out};
    if (c.Null) args.push_back("-0");
    const TRun r = Run(args, {}, c.Stdin ? list : "/dev/null");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(FilesBelow(out), c.Want);
  }
  // A list of one photo still writes into a folder.
  WriteText(fTmp.File("one.list"), x + "\n");
  EXPECT_EQ(Run({"convert", "--files-from", fTmp.File("one.list"), "-o", fTmp.File("one")}).Status,
            0);
  EXPECT_TRUE(fs::exists(fTmp.File("one/x.png")));

  const TRun missing = Run({"convert", "--files-from", fTmp.File("no.list"), "-o", fTmp.File("o")});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_NE(missing.Err.find("--files-from " + fTmp.File("no.list")), std::string::npos)
      << missing.Err;
  const TRun none = Run({"convert", "-o", fTmp.File("o")});
  EXPECT_EQ(none.Status, 2);
  EXPECT_NE(none.Err.find("no photos given"), std::string::npos) << none.Err;
}

// --shard K/N: job K takes the photos whose index i in the whole sorted
// list has i % N == K - 1, so the jobs split the batch without overlap.
TEST_F(BatchTest, ShardsSplitTheSortedListByIndex) {
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%d.png", i);
    names.push_back(name);
    Put("in/" + names.back(), uint32_t(i + 1));
  }
  for (size_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const std::string out = fTmp.File("out" + std::to_string(k));
    const TRun r =
        Run({"convert", fTmp.File("in"), "-o", out, "--shard", std::to_string(k) + "/3"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::set<std::string> want;
    for (size_t i = k - 1; i < names.size(); i += 3) want.insert(names[i]);
    EXPECT_EQ(FilesBelow(out), want);
  }
  // Two photos that would write the same file are refused by every job,
  // also by one whose share holds only one of them.
  Put("other/p0.bmp", 9);
  const TRun same = Run({"convert", fTmp.File("in"), fTmp.File("other/p0.bmp"), "-o",
                         fTmp.File("same"), "--shard", "1/2"});
  EXPECT_EQ(same.Status, 2) << same.Err;
  EXPECT_NE(same.Err.find("p0.bmp: its outputs would have the same names as those of"),
            std::string::npos)
      << same.Err;
  EXPECT_FALSE(fs::exists(fTmp.File("same")));

  // A shard past the end of a short list has nothing to do, and that is fine.
  const TRun empty =
      Run({"convert", fTmp.File("in/p0.png"), "-o", fTmp.File("e"), "--shard", "2/2"});
  EXPECT_EQ(empty.Status, 0) << empty.Err;
  EXPECT_NE(empty.Err.find("0 photos, 0 files"), std::string::npos) << empty.Err;

  for (const char* bad : {"0/3", "4/3", "1/0", "3", "a/b", "-1/3", "1/3/4", "/3", ""}) {
    SCOPED_TRACE(bad);
    const TRun r = Run({"convert", fTmp.File("in"), "-o", fTmp.File("bad"), "--shard", bad});
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find("--shard"), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(fTmp.File("bad")));
  }
}

// --skip-existing leaves a photo whose outputs are all there (counted in
// the summary) and redoes one with an output missing; a temporary left
// beside a missing output does not count as the output.
TEST_F(BatchTest, SkipExistingGoesOnWhereTheBatchStopped) {
  Put("in/a.png", 1);
  Put("in/b.png", 2);
  Put("in/c.png", 3);
  WriteText(fTmp.File("in/d.png"), "\x89PNG\r\n\x1a\n broken");
  const std::string out = fTmp.File("out");
  const TRun first = Run({"convert", fTmp.File("in"), "-o", out});
  EXPECT_EQ(first.Status, 1) << first.Err;
  EXPECT_NE(first.Err.find("quenbrill: 4 photos, 3 files in "), std::string::npos) << first.Err;
  EXPECT_NE(first.Err.find(" s; 1 failed\n"), std::string::npos) << first.Err;

  const std::string b = ReadFile(out + "/b.png");
  WriteText(out + "/a.png", "kept as it is");
  fs::remove(out + "/c.png");
  WriteText(out + "/.c.png.tmp999999-0", "half");
  const TRun again = Run({"convert", fTmp.File("in"), "-o", out, "--skip-existing"});
  EXPECT_EQ(again.Status, 1) << again.Err;
  EXPECT_NE(again.Err.find("quenbrill: 4 photos, 1 file in "), std::string::npos) << again.Err;
  EXPECT_NE(again.Err.find(" s; 1 failed, 2 skipped\n"), std::string::npos) << again.Err;
  EXPECT_EQ(ReadFile(out + "/a.png"), "kept as it is");
  EXPECT_EQ(ReadFile(out + "/b.png"), b);
  EXPECT_FALSE(Load(out + "/c.png").IsEmpty());

  // Every look counts: one missing look has the photo done again.
  const std::string looks = fTmp.File("looks");
  ASSERT_EQ(Run({"convert", fTmp.File("in/a.png"), "-o", looks, "--all-styles", "-q"}).Status, 0);
  fs::remove(looks + "/a-05-photo-greyscale.png");
  const TRun redo =
      Run({"convert", fTmp.File("in/a.png"), "-o", looks, "--all-styles", "--skip-existing"});
  EXPECT_EQ(redo.Status, 0) << redo.Err;
  EXPECT_NE(redo.Err.find("quenbrill: 1 photo, 13 files in "), std::string::npos) << redo.Err;
  EXPECT_TRUE(fs::exists(looks + "/a-05-photo-greyscale.png"));
}

// A photo whose read got past damage counts as warned. Which files the
// readers read past is theirs to say: the test looks for a truncated file
// this build's readers warn about, and skips when there is none.
TEST_F(BatchTest, PhotosReadPastDamageAreCountedAsWarned) {
  TRaster r;
  MakePhoto(r, 200, 150, 7);
  std::string damaged;
  for (const char* ext : {".png", ".jpg", ".bmp", ".tif", ".gif"}) {
    const std::string whole = fTmp.File(std::string("whole") + ext);
    if (!Save(r, whole)) continue;
    const std::string bytes = ReadFile(whole);
    const std::string cut = fTmp.File(std::string("in/cut") + ext);
    fs::create_directories(fTmp.File("in"));
    WriteText(cut, bytes.substr(0, bytes.size() * 2 / 3));
    TRaster read;
    TImageIO io(&read);
    io.LoadFromFile(cut);
    if (!io.Aborting() && !io.Params.ReadWarning.empty()) {
      damaged = cut;
      break;
    }
    fs::remove(cut);
  }
  if (damaged.empty()) GTEST_SKIP() << "no reader of this build warns about a truncated file";
  Put("in/fine.png", 1);
  const TRun run = Run({"convert", fTmp.File("in"), "-o", fTmp.File("out")});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Err.find("2 photos, 2 files in "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(" s; 1 warned\n"), std::string::npos) << run.Err;
}

// SIGINT, SIGTERM and SIGHUP in the middle of a batch: the running photos
// stop, no temporary is left, the finished outputs stay whole, the
// progress line is cleared before the summary, and the status is 128 + the
// signal.
TEST_F(BatchTest, SignalStopsTheBatchAndLeavesNoTemporaries) {
  TRaster photo;
  MakePhoto(photo, 1500, 1000, 9);
  fs::create_directories(fTmp.File("in"));
  ASSERT_TRUE(Save(photo, fTmp.File("in/p00.bmp")));
  for (int i = 1; i < 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/p%02d.bmp", i);
    fs::copy_file(fTmp.File("in/p00.bmp"), fTmp.File(name));
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = fTmp.File("out" + std::to_string(sig));
    const TSpawn job = Spawn(
        {"convert", fTmp.File("in"), "-o", out, "--all-styles", "--jobs", "2", "--threads", "4"},
        fTmp.Path(), {"QUENBRILL_PROGRESS=1"});
    ASSERT_GT(job.Pid, 0);
    // Sent once a look is finished and another is being written.
    std::set<std::string> finished;
    bool writing = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           ::waitpid(job.Pid, nullptr, WNOHANG) == 0) {
      finished.clear();
      writing = false;
      for (const std::string& f : FilesBelow(out)) {
        if (IsTemporary(f))
          writing = true;
        else
          finished.insert(f);
      }
      if (writing && !finished.empty()) break;
      ::usleep(2000);
    }
    if (!writing || finished.empty()) {
      Wait(job);
      GTEST_SKIP() << "the batch ended before a signal could be sent";
    }
    ::kill(job.Pid, sig);
    const TRun r = Wait(job);
    if (r.Status == 0) GTEST_SKIP() << "the batch ended before the signal came";
    EXPECT_EQ(r.Status, 128 + sig) << r.Err;
    const std::set<std::string> left = FilesBelow(out);
    for (const std::string& f : left) {
      EXPECT_FALSE(IsTemporary(f)) << f;
      EXPECT_FALSE(Load(out + "/" + f).IsEmpty()) << f;
    }
    for (const std::string& f : finished) EXPECT_TRUE(left.count(f)) << f << " was removed";
    EXPECT_LT(left.size(), 10u * 13u) << "the batch should have stopped early";
    EXPECT_NE(r.Err.find("quenbrill: 10 photos, " + std::to_string(left.size()) + " file"),
              std::string::npos)
        << "the files written, of photos done or not: " << r.Err;
    // The progress line, then its clearing, then the summary as the last line.
    const size_t lastDraw = r.Err.rfind("photos [");
    const size_t summary = r.Err.rfind("quenbrill: 10 photos, ");
    ASSERT_NE(lastDraw, std::string::npos) << r.Err;
    ASSERT_NE(summary, std::string::npos) << r.Err;
    EXPECT_LT(lastDraw, summary);
    EXPECT_NE(r.Err.find("\r\033[K", lastDraw), std::string::npos);
    const std::string tail = r.Err.substr(summary);
    EXPECT_NE(tail.find(std::string("(stopped by SIG") + sigabbrev_np(sig) + ")\n"),
              std::string::npos)
        << tail;
    EXPECT_EQ(tail.find('\n'), tail.size() - 1) << tail;
  }
}

// The batch under GNU Parallel, one photo a job: each job's exit status is
// in the joblog's Exitval column, Parallel's own status counts the failed
// jobs, and --resume-failed runs only those again.
TEST_F(BatchTest, GnuParallelSeesEachJobsExitStatus) {
  if (std::system("command -v parallel >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GNU Parallel is not installed (scripts/install-deps.sh installs it)";
  Put("in/a.png", 1);
  Put("in/b.bmp", 2);
  Put("in/c.png", 3);
  WriteText(fTmp.File("in/broken.png"), "\x89PNG\r\n\x1a\n cut short");
  const std::string out = fTmp.File("out"), log = fTmp.File("jobs.log");
  const auto run = [&](const std::string& aExtra) {
    const std::string cmd = "cd '" + fTmp.Path() + "' && parallel --will-cite -j 2 --joblog '" +
                            log + "' " + aExtra +
                            " '" QB_CLI_BINARY
                            "' convert {} -o out/{/.}.png --quiet ::: "
                            "in/a.png in/b.bmp in/broken.png in/c.png 2>parallel.err";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(""), 1) << ReadFile(fTmp.File("parallel.err"));
  EXPECT_EQ(FilesBelow(out), (std::set<std::string>{"a.png", "b.png", "c.png"}));
  EXPECT_FALSE(Load(out + "/b.png").IsEmpty());

  // The joblog: a header, then one tab-separated line a job, the command last.
  std::map<std::string, std::string> exitval;  // input -> Exitval
  {
    std::istringstream lines(ReadFile(log));
    std::string header, line;
    std::getline(lines, header);
    std::vector<std::string> names;
    std::istringstream h(header);
    for (std::string n; std::getline(h, n, '\t');) names.push_back(n);
    const size_t col = size_t(std::find(names.begin(), names.end(), "Exitval") - names.begin());
    ASSERT_LT(col, names.size()) << header;
    while (std::getline(lines, line)) {
      std::vector<std::string> cols;
      std::istringstream l(line);
      for (std::string c; std::getline(l, c, '\t');) cols.push_back(c);
      ASSERT_EQ(cols.size(), names.size()) << line;
      const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(cols.back(), found, std::regex("convert (in/\\S+)"));
        return found;
      }();
      ASSERT_FALSE(m.empty()) << line;
      exitval[m[1]] = cols[col];
    }
  }
  EXPECT_EQ(exitval,
            (std::map<std::string, std::string>{
                {"in/a.png", "0"}, {"in/b.bmp", "0"}, {"in/broken.png", "1"}, {"in/c.png", "0"}}));

  // Mended, the failed job alone runs again.
  TRaster r;
  MakePhoto(r, 30, 20, 4);
  ASSERT_TRUE(Save(r, fTmp.File("in/broken.png")));
  const auto before = fs::last_write_time(out + "/a.png");
  EXPECT_EQ(run(" --resume-failed"), 0) << ReadFile(fTmp.File("parallel.err"));
  EXPECT_TRUE(fs::exists(out + "/broken.png"));
  EXPECT_EQ(fs::last_write_time(out + "/a.png"), before);
}

// examples/slurm-batch.sh as Slurm runs it: each task of an array of three
// converts its share of the list; a gapped array is refused.
TEST_F(BatchTest, SlurmExampleSplitsTheListOverTheArray) {
  std::string list;
  std::set<std::string> all;
  for (int i = 0; i < 5; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%d.png", i);
    list += Put(std::string("in/") + name, uint32_t(i + 1)) + "\n";
    all.insert(name);
  }
  WriteText(fTmp.File("list.txt"), list);
  const std::string script = std::string(QB_SOURCE_DIR) + "/examples/slurm-batch.sh";
  const std::string bin = fs::path(QB_CLI_BINARY).parent_path().string();
  const auto task = [&](int aId, const std::string& aArray) {
    const std::string cmd = "cd '" + fTmp.Path() + "' && PATH='" + bin +
                            "':\"$PATH\" SLURM_ARRAY_TASK_ID=" + std::to_string(aId) + " " +
                            aArray + " bash '" + script +
                            "' list.txt out --quiet >task.out 2>task.err";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string array =
      "SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_MIN=10 SLURM_ARRAY_TASK_MAX=12";
  std::set<std::string> seen;
  for (int id = 10; id <= 12; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(task(id, array), 0) << ReadFile(fTmp.File("task.err"));
    const std::set<std::string> now = FilesBelow(fTmp.File("out"));
    EXPECT_EQ(now.size() - seen.size(), id == 10 ? 2u : id == 11 ? 2u : 1u);
    seen = now;
  }
  EXPECT_EQ(seen, all);
  EXPECT_EQ(task(10, "SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=4"), 2);
  EXPECT_NE(ReadFile(fTmp.File("task.err")).find("has gaps"), std::string::npos);
}

}  // namespace
