// Stopping a batch cleanly on SIGINT, SIGTERM and SIGHUP: no new photo
// starts, running ones stop at their next progress step, their temporaries
// go, and the program ends with 128 + the signal's number.
#pragma once

#include <functional>
#include <thread>

namespace qbcli {

// While one lives, the three signals (those not ignored when it is made)
// are blocked in this thread and so in every thread started after it, and
// a watcher thread takes them with sigtimedwait. The first sets
// StopSignal() and calls aOnStop on the watcher thread; a second one
// removes the process's live temporaries (io/safesave.h) and ends the
// process at once with 128 + its number. aTick, when set, runs on the
// watcher thread about every 100 ms (the progress line's clock). Make it
// before any thread of the batch, the pool's included.
class TStopWatcher {
 public:
  TStopWatcher(std::function<void(int)> aOnStop, std::function<void()> aTick);
  ~TStopWatcher();  // stops the watcher and unblocks the signals
  TStopWatcher(const TStopWatcher&) = delete;
  TStopWatcher& operator=(const TStopWatcher&) = delete;

 private:
  std::thread fThread;
};

// The signal that asked the batch to stop; 0 while none has.
int StopSignal();
inline bool StopRequested() { return StopSignal() != 0; }

// The exit status of a batch stopped by aSignal: 130 (SIGINT), 143
// (SIGTERM), 129 (SIGHUP), as a shell reports a process the signal ended.
constexpr int StopExitStatus(int aSignal) { return 128 + aSignal; }

}  // namespace qbcli
