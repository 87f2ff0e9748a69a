// One progress figure for a job made of steps of unequal length: each step
// reports its own 0..100, and the figure moves through the step's share of
// the whole, so it rises evenly and never goes back. Also the measured time
// shares of reading and writing each file format, for jobs that weigh a
// read or a write against the conversion.
#pragma once

#include <functional>
#include <vector>

class TStepProgress {
 public:
  // Told the figure (0..100) each time its whole percent rises.
  using TReport = std::function<void(int)>;

  // Starts a job of aWeights.size() steps, step i taking aWeights[i] of the
  // time (any unit; zero and negative weights count as nothing), at step 0.
  // The figure starts at 0 and is reported.
  void Begin(std::vector<double> aWeights, TReport aReport);
  // Ends the job at 100 (reported) and forgets it; Active() is false after.
  void Finish();
  // Forgets the job where it is, telling nothing more.
  void Stop();
  bool Active() const { return fActive; }

  // Step aStep starts: the steps before it count as done. A step before the
  // current one is ignored (the figure never goes back); past the last step
  // means all done.
  void Seek(size_t aStep);
  // The current step is done; the next one starts.
  void Next() { Seek(fStep + 1); }
  // The current step is aPercent (0..100) done.
  void Report(int aPercent);

  size_t Step() const { return fStep; }
  // The job done so far, 0..1.
  double Fraction() const { return fFraction; }
  int Percent() const { return fPercent; }

 private:
  void Move(double aFraction);

  std::vector<double> fStart;  // fStart[i]: fraction of the job done when step i starts
  size_t fStep = 0;
  double fFraction = 0;
  int fPercent = 0;
  bool fActive = false;
  TReport fReport;
};

// Milliseconds reading and writing a 24-bit 6000 x 4000 picture take, by
// file type code (io/imageio.h); for other sizes scale by the pixel count.
// Measured with bench/bench_shares on the 6000 x 4000 benchmark JPEG at the
// default budget of 15 threads on an AMD EPYC (Zen 3), the least disturbed
// of four runs' medians of five (the machine was shared, load 15 to 20):
// read JPEG (Q90) 70, PNG 410, TIFF 35, GIF 620, BMP 25, PCX 260, TGA 235
// from a cached file; write (look 3, to disk) JPEG 80, PNG 70, TIFF 150,
// GIF 155, BMP 145, PCX 130, TGA 135. Formats not listed count as BMP. The
// conversion's own shares sit in its recipe (app/styles.cpp), in the same
// unit.
double ReadShare(int aFileType);
double WriteShare(int aFileType);
// True where one picture's writer itself runs on the whole budget (PNG's
// deflate pieces), so that looks written at once share the threads rather
// than each taking one.
bool WriteRunsInParallel(int aFileType);
// Drawing a look of the converted stack into one picture (Save's render).
constexpr double kRenderShare = 10;
