// Helpers of the reliability tests: running the built command line as a
// child with a hang guard and its peak memory, photo-like fixtures, reading
// pictures back, byte writers for hand-made headers, and folder listings.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ioutil.h"
#include "common/testutil.h"
#include "core/raster.h"
#include "io/imageio.h"

extern char** environ;

namespace qbrel {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The bound on a child's peak memory where the tests set one.
constexpr long kChildMemoryBoundKb = 100 * 1024;

struct TChild {
  int Status = -1;        // exit status; 128 + signal when killed
  bool TimedOut = false;  // killed by the hang guard
  double Seconds = 0;     // wall time
  long MaxRssKb = 0;      // peak resident memory (wait4's ru_maxrss)
  std::string Out, Err;
};

using qbtest::ReadFile;

inline void WriteFile(const std::string& aPath, const std::string& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(aBytes.data(), std::streamsize(aBytes.size()));
}

inline void WriteFile(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  WriteFile(aPath, std::string(aBytes.begin(), aBytes.end()));
}

// Runs the built quenbrill with aArgs (and aEnv entries "NAME=value" added
// to the environment) as a child started by fork and exec, so that the
// child's ru_maxrss starts from this process's current resident size, not
// from its peak. Standard output and error go to files in aScratch. A child
// still running after aTimeout seconds is killed (TimedOut).
inline TChild RunCli(const std::vector<std::string>& aArgs, const std::string& aScratch,
                     double aTimeout = 60, const std::vector<std::string>& aEnv = {}) {
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const std::string outPath = aScratch + "/.stdout-" + tag, errPath = aScratch + "/.stderr-" + tag;
  // Everything the child touches is prepared before the fork.
  std::vector<std::string> all{QB_CLI_BINARY};
  all.insert(all.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), aEnv.begin(), aEnv.end());
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  TChild r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = start + std::chrono::duration<double>(aTimeout);
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return r;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
      r.TimedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.MaxRssKb = ru.ru_maxrss;
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Out = ReadFile(outPath);
  r.Err = ReadFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

// What a child may reach in peak memory: 100 MiB. A forked child starts
// with this process's resident pages counted in its peak, which is small
// in the normal build; under the sanitizers that share and the runtime's
// own shadow and quarantine are large, so there the bound is 100 MiB over
// what a child that does nothing (`quenbrill styles`) reaches now.
inline long MemoryLimitKb(const std::string& aScratch) {
  if (!kSanitized) return kChildMemoryBoundKb;
  return RunCli({"styles"}, aScratch).MaxRssKb + kChildMemoryBoundKb;
}

// A photo-like picture: gradients, a dark disc, a bright block and noise,
// so that every stage of the conversion has something to react to.
inline void MakePhoto(TRaster& aOut, int aWidth, int aHeight, uint32_t aSeed) {
  aOut.Allocate(aWidth, aHeight, pf24RGB);
  std::mt19937 rng(aSeed);
  const double cx = aWidth * (0.3 + 0.4 * (aSeed % 7) / 7.0), cy = aHeight * 0.45;
  const double rad = std::min(aWidth, aHeight) * 0.25;
  const int bx0 = aWidth / 8, bx1 = aWidth / 3, by0 = aHeight / 2, by1 = aHeight * 7 / 8;
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = aOut.ScanLine(y);
    for (int x = 0; x < aWidth; ++x) {
      int r = 40 + 180 * x / std::max(1, aWidth - 1);
      int g = 60 + 150 * y / std::max(1, aHeight - 1);
      int b = 200 - int(120LL * (x + y) / std::max(1, aWidth + aHeight - 2));
      const double dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < rad * rad) {
        r = 30;
        g = 40;
        b = 90;
      }
      if (x > bx0 && x < bx1 && y > by0 && y < by1) {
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

// Saves through the library's own save path; LastError on failure.
inline std::string Save(TRaster& aRaster, const std::string& aPath) {
  TImageIO io(&aRaster);
  try {
    io.SaveToFile(aPath);
  } catch (const std::exception& e) {
    return e.what();
  }
  return io.Aborting() ? (io.LastError().empty() ? "failed" : io.LastError()) : "";
}

// The decoded picture of a file; empty when it cannot be read.
inline TRaster Load(const std::string& aPath) { return qbtest::LoadPicture(aPath); }

// Names in aDir (not recursive), sorted.
inline std::vector<std::string> ListDir(const std::string& aDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(aDir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Names in aDir that look like the save path's temporaries of aTarget's
// file name: ".<name>.tmp<pid>-<n>".
inline std::vector<std::string> TempsOf(const std::string& aDir, const std::string& aTargetName) {
  std::vector<std::string> temps;
  const std::string prefix = "." + aTargetName + ".tmp";
  for (const std::string& n : ListDir(aDir))
    if (n.compare(0, prefix.size(), prefix) == 0) temps.push_back(n);
  return temps;
}

// Little- and big-endian byte writers for hand-made headers.
struct TBytesOut {
  std::vector<uint8_t> B;
  TBytesOut& u8(unsigned v) {
    B.push_back(uint8_t(v));
    return *this;
  }
  TBytesOut& le16(unsigned v) { return u8(v & 255).u8(v >> 8 & 255); }
  TBytesOut& le32(uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  TBytesOut& be16(unsigned v) { return u8(v >> 8 & 255).u8(v & 255); }
  TBytesOut& be32(uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  TBytesOut& str(const std::string& s) {
    B.insert(B.end(), s.begin(), s.end());
    return *this;
  }
  TBytesOut& fill(size_t n, uint8_t v) {
    B.insert(B.end(), n, v);
    return *this;
  }
  TBytesOut& bytes(const std::vector<uint8_t>& v) {
    B.insert(B.end(), v.begin(), v.end());
    return *this;
  }
  size_t size() const { return B.size(); }
};

// A line for the test log (and the report): what a child took.
inline std::string Figures(const TChild& aChild) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(3);
  s << aChild.Seconds << " s wall, " << aChild.MaxRssKb / 1024.0 << " MiB peak RSS, exit "
    << aChild.Status;
  return s.str();
}

}  // namespace qbrel
