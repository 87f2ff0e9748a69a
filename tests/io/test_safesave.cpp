// The safe save's cleanup when a signal ends the process mid-save: the
// temporary goes, the old file stays, and the process dies of the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testutil.h"
#include "io/safesave.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Temporaries(const std::string& aDir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(aDir))
    if (e.path().filename().string().find(".tmp") != std::string::npos)
      found.push_back(e.path().filename().string());
  return found;
}

TEST(SafeSave, FatalSignalRemovesTheTemporaryAndKeepsTheOldFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    qbtest::TTempDir dir;
    const std::string target = dir.File("t.tif");
    std::ofstream(target) << "old";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Two saves under way at once, as a batch would have.
      TSafeSave first, second;
      if (!first.Open(target) || !second.Open(dir.File("u.tif"))) ::_exit(3);
      const char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(5);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(Temporaries(dir.Path()).size(), 2u);
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(Temporaries(dir.Path()).empty());
    EXPECT_EQ(qbtest::ReadFile(target), "old");
    EXPECT_FALSE(fs::exists(dir.File("u.tif")));
  }
}

}  // namespace
