// quenbrill's thread budget and its admission of photos by memory: the same
// bytes at any --threads, photos one at a time when only one fits, and the
// options' checks.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "cli_fixture.h"

using namespace clitest;

namespace {

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 600 x 400: the row loops of the kernels split at 1800-byte rows too,
    // beside the loops over the thirteen looks and the seven layers.
    for (unsigned i = 0; i < 2; ++i) {
      TRaster r;
      MakePhoto(r, 600, 400, i + 1);
      fPhotos.push_back(fTmp.File("photo" + std::to_string(i) + ".png"));
      ASSERT_TRUE(Save(r, fPhotos.back()));
    }
  }
  TRun Run(const std::vector<std::string>& aArgs, const std::vector<std::string>& aEnv = {}) {
    return RunCli(aArgs, fTmp.Path(), aEnv);
  }
  // Every file under aDir, by path relative to it, with its bytes.
  static std::map<std::string, std::string> Files(const std::string& aDir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(aDir))
      if (e.is_regular_file()) files[fs::relative(e.path(), aDir).string()] = ReadFile(e.path());
    return files;
  }
  qbtest::TTempDir fTmp;
  std::vector<std::string> fPhotos;
};

TEST_F(ThreadsTest, EveryBudgetWritesTheSameBytes) {
  std::map<std::string, std::string> want;
  for (const char* threads : {"1", "2", "7"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const std::string out = fTmp.File(std::string("out") + threads);
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), fPhotos.begin(), fPhotos.end());
    args.insert(args.end(), {"-o", out + "/looks", "--all-styles", "--sheet", out + "/sheet.png",
                             "--export-layers", out + "/layers", "--threads", threads});
    const TRun run = Run(args);
    ASSERT_EQ(run.Status, 0) << run.Err;
    const auto files = Files(out);
    // Two photos: 13 looks, 7 layers and their table, one sheet each.
    EXPECT_EQ(files.size(), 2u * (13 + 8 + 1));
    if (want.empty()) {
      want = files;
      continue;
    }
    for (const auto& [name, bytes] : want) {
      auto it = files.find(name);
      ASSERT_NE(it, files.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs from --threads 1";
    }
  }
}

// The "started" notes of --verbose: how many photos were in flight each time.
std::vector<int> InFlightAtEachStart(const std::string& aErr) {
  std::vector<int> counts;
  const std::regex started(": started, (\\d+) in flight");
  for (std::sregex_iterator it(aErr.begin(), aErr.end(), started), end; it != end; ++it)
    counts.push_back(std::stoi((*it)[1]));
  return counts;
}

TEST_F(ThreadsTest, PhotosThatDoNotFitTogetherRunOneAtATime) {
  // A third photo, so that the batch outnumbers nothing but the memory.
  TRaster r;
  MakePhoto(r, 600, 400, 3);
  fPhotos.push_back(fTmp.File("photo2.bmp"));
  ASSERT_TRUE(Save(r, fPhotos.back()));

  std::vector<std::string> args{"convert"};
  args.insert(args.end(), fPhotos.begin(), fPhotos.end());
  args.insert(args.end(), {"--threads", "3", "-v", "-o"});
  // Each 600 x 400 photo is estimated at a little over 20 MB.
  auto tight = args, roomy = args;
  tight.push_back(fTmp.File("tight"));
  roomy.push_back(fTmp.File("roomy"));
  const TRun one = Run(tight, {"QUENBRILL_MEMORY_LIMIT=30000000"});
  ASSERT_EQ(one.Status, 0) << one.Err;
  EXPECT_EQ(InFlightAtEachStart(one.Err), (std::vector<int>{1, 1, 1})) << one.Err;
  EXPECT_NE(one.Err.find("3 photos on 3 threads, at most 3 at once"), std::string::npos) << one.Err;

  // With room for all, the same pictures (how many overlap is up to timing).
  const TRun all = Run(roomy, {"QUENBRILL_MEMORY_LIMIT=1000000000"});
  ASSERT_EQ(all.Status, 0) << all.Err;
  EXPECT_EQ(InFlightAtEachStart(all.Err).size(), 3u) << all.Err;
  const auto a = Files(fTmp.File("tight")), b = Files(fTmp.File("roomy"));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_TRUE(a == b);
}

TEST_F(ThreadsTest, AResizedPhotoIsAdmittedAtTheSizeItIsConvertedAt) {
  // Two 600 x 400 photos (about 20 MB each) fit 150 MB together; enlarged
  // four times (2400 x 1600, about 95 MB each) they do not.
  std::vector<std::string> args{"convert"};
  args.insert(args.end(), fPhotos.begin(), fPhotos.end());
  args.insert(args.end(), {"--threads", "3", "-v", "--resize", "400%", "-o", fTmp.File("big")});
  const TRun run = Run(args, {"QUENBRILL_MEMORY_LIMIT=150000000"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(InFlightAtEachStart(run.Err), (std::vector<int>{1, 1})) << run.Err;
}

// Unless told a limit, a batch leaves the rest of the system a margin of
// what the kernel says is available.
TEST_F(ThreadsTest, TheBatchKeepsAMarginOfTheAvailableMemory) {
  std::vector<std::string> args{"convert"};
  args.insert(args.end(), fPhotos.begin(), fPhotos.end());
  args.insert(args.end(), {"--threads", "2", "-v", "-o", fTmp.File("margin")});
  const TRun run = Run(args);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.Err, m, std::regex(" of (\\d+) MiB"))) << run.Err;
  const double mib = std::stod(m[1]);
  std::ifstream meminfo("/proc/meminfo");
  double availableKib = 0;
  for (std::string key; meminfo >> key >> availableKib && key != "MemAvailable:";) {
    meminfo.ignore(1 << 10, '\n');
  }
  ASSERT_GT(availableKib, 0);
  const double available = availableKib / 1024;
  EXPECT_GT(mib, 0);
  // An eighth kept back, at most 1 GiB; what is available moves a little meanwhile.
  EXPECT_LE(mib, available - std::min(available / 8, 1024.0) + available / 50) << available;
}

TEST_F(ThreadsTest, JobsNeverExceedTheThreads) {
  std::vector<std::string> args{"convert"};
  args.insert(args.end(), fPhotos.begin(), fPhotos.end());
  args.insert(args.end(), {"-o", fTmp.File("o"), "--jobs", "8", "--threads", "1", "-v"});
  const TRun run = Run(args);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Err.find("2 photos on 1 thread, at most 1 at once"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find("while their memory fits"), std::string::npos) << "--jobs sets the count";
  EXPECT_EQ(InFlightAtEachStart(run.Err), (std::vector<int>{1, 1})) << run.Err;
}

TEST_F(ThreadsTest, ThreadCountOutsideItsRangeIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", fPhotos[0], "-o", fTmp.File("x.png"), "--threads", "0"},
        {"apply", fPhotos[0], fTmp.File("x.png"), "--threads", "-2"},
        {"compose", fPhotos[0], fPhotos[1], fTmp.File("x.png"), "--threads", "many"}}) {
    SCOPED_TRACE(args[0]);
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("--threads"), std::string::npos) << run.Err;
    EXPECT_FALSE(fs::exists(fTmp.File("x.png")));
  }
}

}  // namespace
