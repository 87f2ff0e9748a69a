// The safe save shared by the picture writers and the command line's text
// files: temporary beside the target, fsync, rename (or copy into a file
// with other hard links), with a registry of live temporaries that a fatal
// signal cleans up.
#include "io/safesave.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// ---------------------------------------------------------------------------
// The registry of live temporaries. Fixed buffers, so that the signal
// handler only reads memory and calls unlink.

constexpr int kSlots = 64;
enum { kFree = 0, kFilling = 1, kLive = 2 };
struct TSlot {
  std::atomic<int> State{kFree};
  char Path[PATH_MAX];
};
TSlot gSlots[kSlots];
std::atomic<size_t> gCommitted{0};  // saves put in place, for CommittedSaves

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void UnlinkLive() {
  for (TSlot& s : gSlots)
    if (s.State.load(std::memory_order_acquire) == kLive) ::unlink(s.Path);
}

extern "C" void RemoveTemporariesAndDie(int aSignal) {
  UnlinkLive();
  ::signal(aSignal, SIG_DFL);
  ::raise(aSignal);
}

// Installed on the first temporary, for the signals whose action is still
// the default (a program with its own handlers keeps them).
void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = RemoveTemporariesAndDie;
      sigemptyset(&act.sa_mask);
      for (int other : kSignals) sigaddset(&act.sa_mask, other);
      act.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &act, nullptr);
    }
  });
}

// -1 when the registry is full (the save still works, only without the
// cleanup on a signal).
int Register(const std::string& aPath) {
  if (aPath.size() >= PATH_MAX) return -1;
  InstallHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (gSlots[i].State.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(gSlots[i].Path, aPath.c_str(), aPath.size() + 1);
      gSlots[i].State.store(kLive, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void Unregister(int& aSlot) {
  if (aSlot >= 0) gSlots[aSlot].State.store(kFree, std::memory_order_release);
  aSlot = -1;
}

// ---------------------------------------------------------------------------

std::string DirOf(const std::string& aPath) {
  const size_t slash = aPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return aPath.substr(0, slash);
}

std::string BaseName(const std::string& aPath) {
  const size_t slash = aPath.find_last_of('/');
  return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

// Follows symbolic links to the file they name, whether it exists or not.
std::string ResolveLinks(std::string aPath) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(aPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return aPath;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(aPath.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return aPath;
    const std::string link(buf, size_t(n));
    aPath = link[0] == '/' ? link : DirOf(aPath) + "/" + link;
  }
  return aPath;
}

bool WriteAll(int aFd, const uint8_t* aData, size_t aSize) {
  while (aSize > 0) {
    const ssize_t n = ::write(aFd, aData, aSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    aData += n;
    aSize -= size_t(n);
  }
  return true;
}

// Removes the temporaries of aBase ("." + name + ".tmpPID-N") left by
// processes that no longer exist.
void RemoveStaleTemporaries(const std::string& aDir, const std::string& aBase) {
  DIR* d = ::opendir(aDir.c_str());
  if (!d) return;
  const std::string prefix = "." + aBase + ".tmp";
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* p = name + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (errno != 0 || end == p || *end != '-' || pid <= 0 || pid == long(::getpid())) continue;
    const char* n = end + 1;
    if (*n == '\0') continue;
    while (*n >= '0' && *n <= '9') ++n;
    if (*n != '\0') continue;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(d), name, 0);
  }
  ::closedir(d);
}

}  // namespace

void RemoveLiveTemporaries() { UnlinkLive(); }

size_t CommittedSaves() { return gCommitted.load(std::memory_order_relaxed); }

TSafeSave::~TSafeSave() { Discard(); }

bool TSafeSave::Failed(TStage aStage, int aError) {
  fStage = aStage;
  fError = aError;
  return false;
}

void TSafeSave::Close() {
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
}

void TSafeSave::Discard() {
  Close();
  if (!fTemp.empty()) ::unlink(fTemp.c_str());
  Unregister(fSlot);
  fTemp.clear();
}

bool TSafeSave::Open(const std::string& aFileName) {
  Discard();
  fStage = ssNone;
  fError = 0;
  fInPlace = fLinked = false;
  fTarget = ResolveLinks(aFileName);
  struct stat st {};
  const bool exists = ::stat(fTarget.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Failed(ssCreate, EISDIR);
  // What a plain write would refuse is refused, before anything is made.
  if (exists && ::access(fTarget.c_str(), W_OK) != 0) return Failed(ssCreate, errno);
  fLinked = exists && S_ISREG(st.st_mode) && st.st_nlink > 1;

  const std::string dir = DirOf(fTarget);
  const std::string base = BaseName(fTarget);
  RemoveStaleTemporaries(dir, base);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; fFd < 0; ++attempt) {
    std::string temp =
        dir + "/." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Registered before it exists, so that a signal between the two cannot
    // leave it behind (unlinking a name not yet made does nothing).
    fSlot = Register(temp);
    fFd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fFd >= 0) {
      fTemp = std::move(temp);
      break;
    }
    Unregister(fSlot);
    if (errno == EEXIST && attempt < 100) continue;
    const int err = errno;
    // A folder that takes no temporary: an existing regular file is then
    // written in place, once the new bytes are complete.
    if (exists && S_ISREG(st.st_mode)) {
      fFd = ::open(fTarget.c_str(), O_WRONLY | O_CLOEXEC);
      if (fFd >= 0) {
        fInPlace = true;
        return true;
      }
    }
    return Failed(ssCreate, err);
  }
  // The replaced file keeps its permissions (and, where allowed, its owner).
  if (exists && S_ISREG(st.st_mode)) {
    if (::fchown(fFd, st.st_uid, st.st_gid) != 0) {
      // only the owner's own files can be given away; keep ours
    }
    ::fchmod(fFd, st.st_mode & 07777);
  }
  return true;
}

bool TSafeSave::Commit(const uint8_t* aData, size_t aSize) {
  if (fFd < 0) return Failed(ssCreate, EBADF);
  if (fInPlace) {
    bool ok = ::ftruncate(fFd, 0) == 0 && WriteAll(fFd, aData, aSize) && ::fsync(fFd) == 0;
    const int err = errno;
    ok = ::close(fFd) == 0 && ok;
    fFd = -1;
    if (!ok) return Failed(ssWrite, err);
    gCommitted.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool ok = WriteAll(fFd, aData, aSize) && ::fsync(fFd) == 0;
  const int err = errno;
  ok = ::close(fFd) == 0 && ok;
  fFd = -1;
  if (!ok) {
    Discard();
    return Failed(ssWrite, err);
  }
  if (fLinked) {
    // Other names share the file: the complete, synced temporary is copied
    // into it, so that every name shows the new contents. Should the copy
    // fail, the temporary stays beside it with the whole new picture.
    const int fd = ::open(fTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool copied = fd >= 0 && WriteAll(fd, aData, aSize) && ::fsync(fd) == 0;
    const int copyErr = errno;
    if (fd >= 0) copied = ::close(fd) == 0 && copied;
    if (!copied) {
      Unregister(fSlot);
      fTemp.clear();
      return Failed(ssReplace, copyErr);
    }
    Discard();
    gCommitted.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (::rename(fTemp.c_str(), fTarget.c_str()) != 0) {
    const int renameErr = errno;
    Discard();
    return Failed(ssReplace, renameErr);
  }
  Unregister(fSlot);
  fTemp.clear();
  gCommitted.fetch_add(1, std::memory_order_relaxed);
  const int dfd = ::open(DirOf(fTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool SafeWriteFile(const std::string& aFileName, const uint8_t* aData, size_t aSize,
                   TSafeSave::TStage& aStage, int& aError) {
  TSafeSave save;
  const bool ok = save.Open(aFileName) && save.Commit(aData, aSize);
  aStage = save.Stage();
  aError = save.Error();
  return ok;
}
