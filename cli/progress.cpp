// The progress line, the batch's figure and the summary line.
#include "cli/progress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbcli {

namespace {

// The line is for a person: ten draws a second are plenty, and fewer keep
// a slow terminal (or a log of it) small.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

bool ForcedOn() {
  const char* v = std::getenv("QUENBRILL_PROGRESS");
  return v && std::strcmp(v, "1") == 0;
}

const char* SignalName(int aSignal) {
  switch (aSignal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

std::string Count(size_t aCount, const char* aOne, const char* aMany) {
  return std::to_string(aCount) + " " + (aCount == 1 ? aOne : aMany);
}

}  // namespace

std::string ClockText(double aSeconds) {
  const long s = std::lround(std::max(0.0, aSeconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// ---- progress line -----------------------------------------------------------------

TProgressBar::TProgressBar(bool aQuiet, size_t aTotal)
    : fShown(!aQuiet && (isatty(STDERR_FILENO) == 1 || ForcedOn())),
      fTotal(aTotal),
      fStart(std::chrono::steady_clock::now()) {
  if (fShown) SetActiveProgressBar(this);
}

TProgressBar::~TProgressBar() {
  if (!fShown) return;
  SetActiveProgressBar(nullptr);
  Clear();
}

void TProgressBar::Update(const std::string& aName, const char* aPhase, int aPercent) {
  if (!fShown) return;
  std::lock_guard lock(fMutex);
  fName = aName;
  fPhase = aPhase;
  fPercent = std::max(fPercent, std::clamp(aPercent, 0, 100));
  Draw(false);
}

void TProgressBar::JobDone() {
  if (!fShown) return;
  std::lock_guard lock(fMutex);
  fDone = std::min(fDone + 1, fTotal);
  Draw(false);
}

void TProgressBar::Tick() {
  if (!fShown) return;
  std::lock_guard lock(fMutex);
  Draw(false);
}

void TProgressBar::Clear() {
  if (!fShown) return;
  // PrintError calls this holding its own lock; nothing takes the two locks
  // in the other order.
  std::lock_guard lock(fMutex);
  if (fDrawn) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    fDrawn = false;
    // Redrawn at the next report, whatever the time: a message printed
    // between two reports does not leave the line away for long.
    fLast = {};
  }
}

void TProgressBar::Draw(bool aForce) {
  const auto now = std::chrono::steady_clock::now();
  if (!aForce && fLast != std::chrono::steady_clock::time_point{} && now - fLast < kRedrawEvery)
    return;
  fLast = now;
  const double elapsed = std::chrono::duration<double>(now - fStart).count();
  // The time left from the pace so far, once there is a pace to go by.
  std::string eta = "--:--";
  if (fPercent >= 100)
    eta = ClockText(0);
  else if (fPercent >= 1 && elapsed >= 1.0)
    eta = ClockText(elapsed * (100 - fPercent) / fPercent);
  constexpr int kCells = 24;
  const int filled = fPercent * kCells / 100;
  std::string bar(size_t(filled), '#');
  bar.append(size_t(kCells - filled), '-');
  const std::string clock = ClockText(elapsed);
  if (fTotal > 1) {
    std::fprintf(stderr, "\r\033[K%zu/%zu photos [%s] %3d%% %s, ETA %s", fDone, fTotal, bar.c_str(),
                 fPercent, clock.c_str(), eta.c_str());
  } else {
    std::string name = fName;
    if (name.size() > 32) name = "..." + name.substr(name.size() - 29);
    if (!fPhase.empty()) name += " " + fPhase;
    std::fprintf(stderr, "\r\033[K%s [%s] %3d%% %s, ETA %s", name.c_str(), bar.c_str(), fPercent,
                 clock.c_str(), eta.c_str());
  }
  std::fflush(stderr);
  fDrawn = true;
}

// ---- the job's figure ---------------------------------------------------------------

TJobMeter::TJobMeter(TProgressBar& aBar, size_t aPhotos)
    : fBar(aBar), fPhotos(aPhotos), fNames(aPhotos), fPhases(aPhotos, "") {}

void TJobMeter::Begin(size_t aPhoto, const std::string& aName, std::vector<double> aShares) {
  std::lock_guard lock(fMutex);
  fNames[aPhoto] = aName;
  fPhotos[aPhoto].Begin(std::move(aShares), nullptr);
  Show(aPhoto);
}

void TJobMeter::Seek(size_t aPhoto, size_t aStep, const char* aPhase) {
  std::lock_guard lock(fMutex);
  fPhotos[aPhoto].Seek(aStep);
  fPhases[aPhoto] = aPhase;
  Show(aPhoto);
}

void TJobMeter::Report(size_t aPhoto, int aPercent) {
  std::lock_guard lock(fMutex);
  fPhotos[aPhoto].Report(aPercent);
  Show(aPhoto);
}

void TJobMeter::Done(size_t aPhoto) {
  std::lock_guard lock(fMutex);
  // A photo that failed half way still counts whole: the batch moves on.
  if (!fPhotos[aPhoto].Active()) fPhotos[aPhoto].Begin({1}, nullptr);
  fPhotos[aPhoto].Finish();
  Show(aPhoto);
}

void TJobMeter::Show(size_t aPhoto) {
  double sum = 0;
  for (const TStepProgress& p : fPhotos) sum += p.Fraction();
  fBar.Update(fNames[aPhoto], fPhases[aPhoto],
              int(std::floor(sum * 100.0 / double(fPhotos.size()) + 1e-9)));
}

// ---- the summary ----------------------------------------------------------------------

std::string BatchSummary(const TBatchTally& aTally, double aSeconds, int aSignal) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", aSeconds);
  std::string text = Count(aTally.Photos, "photo", "photos") + ", " +
                     Count(aTally.Files, "file", "files") + " in " + seconds + " s";
  std::vector<std::string> parts;
  if (aTally.Failed) parts.push_back(std::to_string(aTally.Failed) + " failed");
  if (aTally.Warned) parts.push_back(std::to_string(aTally.Warned) + " warned");
  if (aTally.Skipped) parts.push_back(std::to_string(aTally.Skipped) + " skipped");
  if (aSignal)
    parts.push_back(std::to_string(aTally.NotDone) + " not done (stopped by " +
                    SignalName(aSignal) + ")");
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "; " : ", ") + parts[i];
  return text;
}

}  // namespace qbcli
