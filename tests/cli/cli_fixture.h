// Helpers of the command-line tests: running the built program, small
// photo-like fixtures, reading pictures back, and the controller run
// in-process as the reference.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/headless.h"
#include "common/ioutil.h"
#include "common/testutil.h"
#include "core/raster.h"
#include "io/imageio.h"

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;

struct TRun {
  int Status = -1;  // exit status, or 128 + signal
  std::string Out, Err;
};

using qbtest::ReadFile;

// Starts the built quenbrill with aArgs, its standard streams as aFiles
// sets them up, the variables aEnv ("NAME=value") before the inherited ones,
// and SIGINT, SIGTERM and SIGHUP unblocked at their default actions, as a
// shell starts a job. The pid, or -1 when it could not be started.
inline pid_t StartCli(const std::vector<std::string>& aArgs,
                      const posix_spawn_file_actions_t* aFiles,
                      const std::vector<std::string>& aEnv = {}) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> all{QB_CLI_BINARY};
  all.insert(all.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env(aEnv);
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, QB_CLI_BINARY, aFiles, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Waits for aPid to end: its exit status, 128 + the signal that ended it,
// or -1 when it never started.
inline int WaitCli(pid_t aPid) {
  int status = 0;
  if (aPid < 0 || waitpid(aPid, &status, 0) != aPid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the built quenbrill with aArgs (and the variables aEnv, "NAME=value",
// before the inherited ones); standard input read from aStdin (inherited
// when empty), stdout and stderr captured in files of aScratch (so they are
// not terminals).
inline TRun RunCli(const std::vector<std::string>& aArgs, const std::string& aScratch,
                   const std::vector<std::string>& aEnv = {}, const std::string& aStdin = "") {
  const std::string outPath = aScratch + "/.stdout", errPath = aScratch + "/.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!aStdin.empty()) posix_spawn_file_actions_addopen(&fa, 0, aStdin.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = StartCli(aArgs, &fa, aEnv);
  posix_spawn_file_actions_destroy(&fa);
  TRun r;
  if (pid < 0) return r;
  r.Status = WaitCli(pid);
  r.Out = ReadFile(outPath);
  r.Err = ReadFile(errPath);
  return r;
}

// A small picture with what the conversion reacts to: smooth gradients,
// hard-edged dark shapes and some noise.
inline void MakePhoto(TRaster& aOut, int aWidth, int aHeight, uint32_t aSeed = 1) {
  aOut.Allocate(aWidth, aHeight, pf24RGB);
  std::mt19937 rng(aSeed);
  const double cx = aWidth * 0.6, cy = aHeight * 0.45, rad = std::min(aWidth, aHeight) * 0.25;
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = aOut.ScanLine(y);
    for (int x = 0; x < aWidth; ++x) {
      int r = 40 + 180 * x / std::max(1, aWidth - 1);
      int g = 60 + 150 * y / std::max(1, aHeight - 1);
      int b = 200 - 120 * (x + y) / std::max(1, aWidth + aHeight - 2);
      if (std::hypot(x - cx, y - cy) < rad) {
        r = 30;
        g = 40;
        b = 90;
      }
      if (x > aWidth / 8 && x < aWidth / 3 && y > aHeight / 2 && y < aHeight * 7 / 8) {
        r = 230;
        g = 200;
        b = 40;
      }
      const int n = int(rng() % 21) - 10;
      p[x * 3] = uint8_t(std::clamp(b + n, 0, 255));
      p[x * 3 + 1] = uint8_t(std::clamp(g + n, 0, 255));
      p[x * 3 + 2] = uint8_t(std::clamp(r + n, 0, 255));
    }
  }
}

inline bool Save(TRaster& aRaster, const std::string& aPath) {
  TImageIO io(&aRaster);
  io.SaveToFile(aPath);
  return !io.Aborting();
}

// The decoded picture of a file; an empty raster when it cannot be read.
inline TRaster Load(const std::string& aPath) { return qbtest::LoadPicture(aPath); }

// The same pixels, compared as 24-bit (so a 1-bit layer read back from a
// PNG as grey still compares), alpha included when both have one.
inline ::testing::AssertionResult SamePicture(const TRaster& aA, const TRaster& aB) {
  if (aA.IsEmpty() || aB.IsEmpty()) return ::testing::AssertionFailure() << "empty picture";
  TRaster a, b;
  if (!ConvertRaster(aA, a, pf24RGB) || !ConvertRaster(aB, b, pf24RGB))
    return ::testing::AssertionFailure() << "conversion failed";
  std::string why;
  if (!qbtest::SamePixels(a, b, &why)) return ::testing::AssertionFailure() << why;
  if (aA.HasAlphaChannel() != aB.HasAlphaChannel())
    return ::testing::AssertionFailure() << "alpha channel on one side only";
  if (aA.HasAlphaChannel() &&
      !qbtest::SamePixels(*aA.AlphaChannelOrNull(), *aB.AlphaChannelOrNull(), &why))
    return ::testing::AssertionFailure() << "alpha: " << why;
  return ::testing::AssertionSuccess();
}

// The window's controller, headless, as the reference for convert.
struct TController {
  THeadlessPlatform Platform;
  std::unique_ptr<TForm1> Form;
  TController() {
    TFormOptions o;
    o.UseSettings = false;
    Form = std::make_unique<TForm1>(Platform, o);
  }
  // Open, the options, Start Conversion with the look, the opacity slider.
  bool Convert(const std::string& aPhoto, int aStyle, int aOpacity = -1, bool aAutoEnhance = false,
               int aOutlineWindow = -1) {
    Platform.NextOpenPath = aPhoto;
    Form->Open();
    if (Form->View().Bitmap()->IsEmpty()) return false;
    if (aOutlineWindow >= 0) Form->SetOutlineWindow(aOutlineWindow);
    Form->SetAutoEnhance(aAutoEnhance);
    Form->SelectStyle(aStyle);
    Form->StartConversion();
    if (aOpacity >= 0) Form->SetOpacityPosition(aOpacity);
    return Form->View().GetLayersCount() == 7;
  }
  // The window's Save through its dialog.
  bool SaveAs(const std::string& aPath) {
    Platform.NextSavePath = aPath;
    Form->Save();
    return fs::exists(aPath);
  }
};

}  // namespace clitest
