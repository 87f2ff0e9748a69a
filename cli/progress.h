// The command line's progress line, the one rising figure of a batch and
// the summary line a batch ends with.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "app/progress.h"

namespace qbcli {

// One progress line on standard error, drawn only when stderr is a terminal
// (or QUENBRILL_PROGRESS=1 asks for it on any stderr, as the tests do) and
// not silenced. For one photo it names the photo and its phase; for a batch
// it is the whole batch: photos done of the total, the percent, the time
// elapsed and the time left. Thread-safe; redrawn at most ten times a
// second; its figures never go back.
class TProgressBar {
 public:
  TProgressBar(bool aQuiet, size_t aTotal);
  ~TProgressBar();
  bool Shown() const { return fShown; }
  // The whole job is at aPercent; job aName is in aPhase ("reading",
  // "converting" ...).
  void Update(const std::string& aName, const char* aPhase, int aPercent);
  void JobDone();
  // Redraws for the clock when the line is due.
  void Tick();
  void Clear();  // erase the line (before printing something else)

 private:
  void Draw(bool aForce);  // holding fMutex
  std::mutex fMutex;
  bool fShown = false;
  bool fDrawn = false;
  size_t fTotal = 0, fDone = 0;
  std::string fName;
  std::string fPhase;
  int fPercent = 0;
  std::chrono::steady_clock::time_point fStart{};
  std::chrono::steady_clock::time_point fLast{};
};

// The progress bar PrintError clears; null when none is shown.
void SetActiveProgressBar(TProgressBar* aBar);

// One rising figure for a batch of photos: each photo's weighted steps
// (reading, converting, writing ...) move its own share, the batch is the
// mean of the photos, and the bar shows it. Thread-safe: photos in
// parallel, and several threads of one photo, may report at once.
class TJobMeter {
 public:
  TJobMeter(TProgressBar& aBar, size_t aPhotos);
  // Photo aPhoto (aName in messages) starts, its steps taking aShares.
  void Begin(size_t aPhoto, const std::string& aName, std::vector<double> aShares);
  // Photo aPhoto's step aStep starts, shown as aPhase.
  void Seek(size_t aPhoto, size_t aStep, const char* aPhase);
  // Photo aPhoto's current step is aPercent done.
  void Report(size_t aPhoto, int aPercent);
  // Photo aPhoto is finished (done or failed): it counts as whole.
  void Done(size_t aPhoto);

 private:
  void Show(size_t aPhoto);  // holding fMutex
  TProgressBar& fBar;
  std::mutex fMutex;
  std::vector<TStepProgress> fPhotos;
  std::vector<std::string> fNames;
  std::vector<const char*> fPhases;
};

// "1:05" for 65 seconds, "2:03:04" past an hour.
std::string ClockText(double aSeconds);

// What a batch came to, for its summary line.
struct TBatchTally {
  size_t Photos = 0;   // in this run (its shard), skipped ones included
  size_t Files = 0;    // written, by photos done or not
  size_t Failed = 0;   // could not be read, converted or written
  size_t Warned = 0;   // read past damage (TIOParams::ReadWarning)
  size_t Skipped = 0;  // every output there already (--skip-existing)
  size_t NotDone = 0;  // not finished because a signal stopped the batch
};
// "20 photos, 260 files in 27.7 s; 1 failed, 2 warned, 3 skipped": after
// the ';' only the counts that are not zero, and "N not done (stopped by
// SIGINT)" when aSignal stopped the batch.
std::string BatchSummary(const TBatchTally& aTally, double aSeconds, int aSignal);

}  // namespace qbcli
