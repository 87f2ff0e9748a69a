// The weighted, rising progress figure and the formats' time shares.
#include "app/progress.h"

#include <algorithm>
#include <cmath>

#include "io/imageio.h"

// Turns step weights into cumulative start fractions, so that Seek, Report and Finish each come
// down to one target handed to Move. Move drops a target not above the current fraction and calls
// the callback when the whole percent rises. Begin has to come first, as those three do nothing
// while no job is active.
void TStepProgress::Begin(std::vector<double> aWeights, TReport aReport) {
  double total = 0;
  for (double w : aWeights) total += std::max(0.0, w);
  fStart.assign(aWeights.size() + 1, 0.0);
  double sum = 0;
  for (size_t i = 0; i < aWeights.size(); ++i) {
    // With no positive weight the steps share evenly: four zeros start at 0, 0.25, 0.5 and 0.75.
    fStart[i] = total > 0 ? sum / total : double(i) / double(aWeights.size());
    sum += std::max(0.0, aWeights[i]);
  }
  fStart.back() = 1.0;
  fStep = 0;
  fFraction = 0;
  fPercent = 0;
  fActive = true;
  fReport = std::move(aReport);
  if (fReport) fReport(0);
}

void TStepProgress::Finish() {
  if (!fActive) return;
  // Past the last step, a late Report could not move the figure.
  fStep = fStart.size() - 1;
  Move(1.0);
  Stop();
}

void TStepProgress::Stop() {
  fActive = false;
  fReport = nullptr;
}

void TStepProgress::Seek(size_t aStep) {
  if (!fActive || aStep <= fStep) return;
  fStep = std::min(aStep, fStart.size() - 1);
  Move(fStart[fStep]);
}

void TStepProgress::Report(int aPercent) {
  if (!fActive || fStep + 1 >= fStart.size()) return;
  const double p = std::clamp(aPercent, 0, 100) / 100.0;
  // Weights 1 and 3 give starts 0, 0.25 and 1, so 50 percent of the second step is 0.625, told as
  // 62.
  Move(fStart[fStep] + (fStart[fStep + 1] - fStart[fStep]) * p);
}

void TStepProgress::Move(double aFraction) {
  if (aFraction <= fFraction) return;
  fFraction = std::min(1.0, aFraction);
  // Floor, so that 100 is told only when everything is done.
  const int percent = int(std::floor(fFraction * 100.0 + 1e-9));
  if (percent <= fPercent) return;
  fPercent = percent;
  if (fReport) fReport(percent);
}

double ReadShare(int aFileType) {
  switch (aFileType) {
    case ioJPEG:
      return 70;
    case ioPNG:
      return 410;
    case ioTIFF:
      return 35;
    case ioGIF:
      return 620;
    case ioPCX:
      return 260;
    case ioTGA:
      return 235;
    default:
      return 25;
  }
}

double WriteShare(int aFileType) {
  switch (aFileType) {
    case ioJPEG:
      return 80;
    case ioPNG:
      return 70;
    case ioTIFF:
      return 150;
    case ioGIF:
      return 155;
    case ioPCX:
      return 130;
    case ioTGA:
      return 135;
    default:
      return 145;
  }
}

bool WriteRunsInParallel(int aFileType) { return aFileType == ioPNG; }
