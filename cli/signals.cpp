// The batch's signal watcher: the signals are taken by one thread with
// sigtimedwait, so everything done about them runs as ordinary code there
// (the admission woken, the progress line, the summary), not in a handler.
#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "io/safesave.h"

namespace qbcli {

namespace {

std::atomic<int> gStopSignal{0};
std::atomic<bool> gQuit{false};
sigset_t gWatched;
sigset_t gOldMask;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

int StopSignal() { return gStopSignal.load(std::memory_order_acquire); }

TStopWatcher::TStopWatcher(std::function<void(int)> aOnStop, std::function<void()> aTick) {
  gQuit.store(false);
  gStopSignal.store(0);
  sigemptyset(&gWatched);
  for (int sig : kSignals) {
    struct sigaction old {};
    // An ignored signal stays ignored (nohup, a background job's SIGINT).
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&gWatched, sig);
  }
  // The watcher is woken to end with a signal of its own, which no one
  // else sends.
  sigset_t blocked = gWatched;
  sigaddset(&blocked, SIGRTMIN);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &gOldMask);
  fThread = std::thread([onStop = std::move(aOnStop), tick = std::move(aTick)] {
    const timespec step{0, 100 * 1000 * 1000};
    sigset_t waited = gWatched;
    sigaddset(&waited, SIGRTMIN);
    while (!gQuit.load(std::memory_order_acquire)) {
      const int sig = ::sigtimedwait(&waited, nullptr, &step);
      if (sig == SIGRTMIN) continue;
      if (sig <= 0) {
        if (tick) tick();
        continue;
      }
      if (gStopSignal.load() != 0) {
        // A second signal: the user means now.
        RemoveLiveTemporaries();
        static const char kClear[] = "\r\033[K";
        if (::isatty(STDERR_FILENO) == 1 && ::write(STDERR_FILENO, kClear, sizeof kClear - 1) < 0) {
        }
        ::_exit(StopExitStatus(sig));
      }
      gStopSignal.store(sig, std::memory_order_release);
      if (onStop) onStop(sig);
    }
  });
}

TStopWatcher::~TStopWatcher() {
  gQuit.store(true, std::memory_order_release);
  if (fThread.joinable()) {
    ::pthread_kill(fThread.native_handle(), SIGRTMIN);
    fThread.join();
  }
  // A signal that came after the watcher ended is delivered now, as usual.
  ::pthread_sigmask(SIG_SETMASK, &gOldMask, nullptr);
}

}  // namespace qbcli
