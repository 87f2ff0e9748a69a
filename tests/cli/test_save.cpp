// Saving as an ordinary user: what a plain write would refuse is refused,
// and what it would do (through hard links, dangling symbolic links, in a
// read-only folder) is done, only without ever leaving half a file.
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

#include "cli_fixture.h"

namespace {

using namespace clitest;

constexpr uid_t kNobody = 65534;

void WriteFile(const std::string& aPath, const std::string& aBytes) {
  std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aBytes;
}

// Runs quenbrill as an unprivileged user: as nobody when this process is
// root, else as itself. Status 126 means the switch failed.
TRun RunUnprivileged(const std::vector<std::string>& aArgs, const std::string& aScratch) {
  const std::string outPath = aScratch + "/.stdout", errPath = aScratch + "/.stderr";
  std::vector<std::string> all{QB_CLI_BINARY};
  all.insert(all.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool root = ::geteuid() == 0;
  TRun r;
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    // The unprivileged user cannot reach the program (a build folder only
    // its owner may enter): as if it could not be that user.
    ::_exit(errno == EACCES ? 126 : 127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Out = ReadFile(outPath);
  r.Err = ReadFile(errPath);
  return r;
}

// Hands aPath to the user the program runs as.
void GiveAway(const std::string& aPath) {
  if (::geteuid() == 0 && ::lchown(aPath.c_str(), kNobody, kNobody) != 0)
    ADD_FAILURE() << "cannot chown " << aPath;
}

std::vector<std::string> Temporaries(const std::string& aDir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(aDir))
    if (e.path().filename().string().find(".tmp") != std::string::npos)
      found.push_back(e.path().filename().string());
  return found;
}

const std::string kOld = "the old picture";

struct TCase {
  const char* Name;
  // Prepares aDir and returns the name to save to.
  std::string (*Setup)(const std::string& aDir);
  bool Saved;         // exit 0 and the new picture in place
  const char* Reads;  // the file to read back afterwards (relative to aDir)
  const char* Other;  // a second name that must show the same contents, or null
};

const TCase kCases[] = {
    {"target mode 444 is refused",
     [](const std::string& aDir) {
       WriteFile(aDir + "/t.bmp", kOld);
       GiveAway(aDir + "/t.bmp");
       ::chmod((aDir + "/t.bmp").c_str(), 0444);
       return aDir + "/t.bmp";
     },
     false, "t.bmp", nullptr},
    {"both hard links show the new picture",
     [](const std::string& aDir) {
       WriteFile(aDir + "/t.bmp", kOld);
       GiveAway(aDir + "/t.bmp");
       fs::create_hard_link(aDir + "/t.bmp", aDir + "/other.bmp");
       return aDir + "/t.bmp";
     },
     true, "t.bmp", "other.bmp"},
    {"a dangling link creates the file it names",
     [](const std::string& aDir) {
       fs::create_directory(aDir + "/real");
       GiveAway(aDir + "/real");
       fs::create_symlink("real/named.bmp", aDir + "/t.bmp");
       GiveAway(aDir + "/t.bmp");
       return aDir + "/t.bmp";
     },
     true, "real/named.bmp", nullptr},
    {"a writable file in a read-only folder is written",
     [](const std::string& aDir) {
       fs::create_directory(aDir + "/ro");
       WriteFile(aDir + "/ro/t.bmp", kOld);
       GiveAway(aDir + "/ro/t.bmp");
       ::chmod((aDir + "/ro").c_str(), 0555);  // owned by the tester, not the writer
       return aDir + "/ro/t.bmp";
     },
     true, "ro/t.bmp", nullptr},
};

TEST(SaveAsUser, BehavesLikeAPlainWriteOnlySafer) {
  if (::geteuid() == 0) {
    // nobody must be able to run the program from the build tree
    if (::access(QB_CLI_BINARY, X_OK) != 0) GTEST_SKIP() << "the program is not executable";
  }
  qbtest::TTempDir scratch;
  TRaster photo;
  MakePhoto(photo, 40, 30);
  const std::string input = scratch.File("in.bmp");
  ASSERT_TRUE(Save(photo, input));
  ::chmod(scratch.Path().c_str(), 0755);
  ::chmod(input.c_str(), 0644);
  const std::string reference = scratch.File("ref.bmp");
  ASSERT_EQ(RunCli({"apply", input, reference, "--quiet"}, scratch.Path()).Status, 0);
  const std::string fresh = ReadFile(reference);
  ASSERT_FALSE(fresh.empty());

  int n = 0;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = scratch.File("case" + std::to_string(n++));
    fs::create_directory(dir);
    GiveAway(dir);
    ::chmod(dir.c_str(), 0755);
    const std::string target = c.Setup(dir);
    const TRun r = RunUnprivileged({"apply", input, target, "--quiet"}, dir);
    if (r.Status == 126) GTEST_SKIP() << "cannot run as an unprivileged user";
    const std::string readBack = dir + "/" + c.Reads;
    if (c.Saved) {
      EXPECT_EQ(r.Status, 0) << r.Err;
      EXPECT_EQ(ReadFile(readBack), fresh);
    } else {
      EXPECT_EQ(r.Status, 1);
      EXPECT_NE(r.Err.find("Permission denied"), std::string::npos) << r.Err;
      EXPECT_NE(r.Err.find(target), std::string::npos) << r.Err;
      EXPECT_EQ(ReadFile(readBack), kOld);
    }
    if (c.Other) {
      EXPECT_EQ(ReadFile(dir + "/" + c.Other), fresh);
      EXPECT_EQ(fs::hard_link_count(readBack), 2u);
    }
    EXPECT_EQ(fs::is_symlink(target), c.Reads == std::string("real/named.bmp"));
    EXPECT_TRUE(Temporaries(fs::path(readBack).parent_path().string()).empty());
    ::chmod((dir + "/ro").c_str(), 0755);  // so that the scratch folder can go
  }
}

// A signal that ends the program while it writes leaves nothing behind:
// the temporary is removed and the old file (here, none) is as it was.
TEST(SaveAsUser, SignalDuringASaveLeavesNoTemporary) {
  qbtest::TTempDir scratch;
  TRaster photo;
  MakePhoto(photo, 3000, 2000);  // a PNG that takes a while to encode
  const std::string input = scratch.File("in.bmp");
  ASSERT_TRUE(Save(photo, input));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = scratch.File(std::string("sig") + std::to_string(sig));
    fs::create_directory(dir);
    std::string bin = QB_CLI_BINARY, cmd = "apply", out = dir + "/out.png", quiet = "--quiet";
    std::string in = input;
    char* argv[] = {bin.data(), cmd.data(), in.data(), out.data(), quiet.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // The signal is sent once the temporary is there, while the picture
    // is being encoded.
    bool seen = false;
    int status = 0;
    while (!seen && ::waitpid(pid, &status, WNOHANG) == 0) {
      seen = !Temporaries(dir).empty();
      if (!seen) ::usleep(1000);
    }
    if (!seen) GTEST_SKIP() << "the save ended before a signal could be sent";
    ::kill(pid, sig);
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      GTEST_SKIP() << "the save ended before the signal came";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(Temporaries(dir).empty());
    EXPECT_FALSE(fs::exists(out));
  }
}

// A temporary whose writer is gone is removed by the next save of the same
// target; one of a live process (this one) is left alone.
TEST(SaveAsUser, RemovesTemporariesOfWritersThatAreGone) {
  qbtest::TTempDir scratch;
  TRaster photo;
  MakePhoto(photo, 16, 16);
  const std::string input = scratch.File("in.bmp");
  ASSERT_TRUE(Save(photo, input));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = scratch.File(".out.bmp.tmp" + std::to_string(gone) + "-0");
  const std::string live = scratch.File(".out.bmp.tmp" + std::to_string(::getpid()) + "-0");
  const std::string otherTarget = scratch.File(".other.bmp.tmp" + std::to_string(gone) + "-0");
  for (const std::string& f : {stale, live, otherTarget}) WriteFile(f, kOld);
  const TRun r = RunCli({"apply", input, scratch.File("out.bmp"), "--quiet"}, scratch.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(otherTarget));
}

}  // namespace
