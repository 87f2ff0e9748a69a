// Shared pieces of the command line: exit codes, error reporting, the
// progress bar, output-path checks and the subcommands' entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/progress.h"
#include "core/raster.h"
#include "io/imageio.h"

class TImageIO;

namespace CLI {
class App;
}

namespace qbcli {

namespace fs = std::filesystem;

// Exit status of the program.
constexpr int kExitOk = 0;      // everything done
constexpr int kExitFailed = 1;  // some inputs failed, the others were done
constexpr int kExitUsage = 2;   // bad command line; nothing was done

// A mistake on the command line found after parsing (a bad OP, an output
// that would overwrite an input ...). main prints it and exits with 2.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line on standard error, "quenbrill: <text>". Thread-safe; clears the
// progress bar first when one is shown.
void PrintError(const std::string& aText);

// The same for a note that is not an error (--verbose).
void PrintNote(const std::string& aText);

// "<file>: <cause>", unless the cause already names the file.
std::string FileError(const std::string& aFile, const std::string& aCause);

// A progress line on standard error, drawn only when stderr is a terminal
// and not silenced. Thread-safe; redraws at most every 80 ms. Its figure
// never goes back: a lower percent than the one shown is not drawn.
class TProgressBar {
 public:
  TProgressBar(bool aQuiet, size_t aTotal);
  ~TProgressBar();
  bool Shown() const { return fShown; }
  // The whole job is at aPercent; job aName is in aPhase ("reading",
  // "converting" ...).
  void Update(const std::string& aName, const char* aPhase, int aPercent);
  void JobDone();
  void Clear();  // erase the line (before printing something else)

 private:
  void Draw(bool aForce);
  std::mutex fMutex;
  bool fShown = false;
  bool fDrawn = false;
  size_t fTotal = 0, fDone = 0;
  std::string fName;
  std::string fPhase;
  int fPercent = 0;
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

// Lower-case letters and digits with single '-' between words:
// "Cartoon Colours" -> "cartoon-colours".
std::string Slug(const std::string& aText);

// True for the file type codes whose registry row has a codec.
bool IsBuiltFormat(int aFileType);
// True when the library can write the format that SaveToFile picks for
// aFileName's extension (".win" included).
bool CanWriteExtension(const std::string& aFileName);
// The first extension of every writable format, in registry order, each
// after aPrefix: WritableFormatList(".", " or ") is ".tif, .gif, ... or .tga".
std::string WritableFormatList(const std::string& aPrefix, const std::string& aLastSeparator);
// Throws TUsageError unless aFileName has a writable extension.
void CheckOutputExtension(const std::string& aFileName);
// Throws TUsageError when an output is the same file as one of the inputs
// (compared by filesystem::equivalent, so links and "./a" are caught) or
// two outputs are the same path.
void CheckOutputsAgainstInputs(const std::vector<std::string>& aInputs,
                               const std::vector<std::string>& aOutputs);

// Told the percent (0..100) of one read or write.
using TPercentFn = std::function<void(int)>;

// Reads aFileName into aRaster with a fresh TImageIO. With aAutoOrient a
// photo whose EXIF (or TIFF) orientation says it is turned or mirrored is
// turned upright, as viewers show it. On failure returns false with the
// error in aError (naming the file).
bool LoadImage(const std::string& aFileName, TRaster& aRaster, std::string& aError,
               const TPercentFn& aProgress = nullptr, bool aAutoOrient = true);
// The same into aIO's attached raster, leaving what the file held in aIO.Params.
bool LoadImage(const std::string& aFileName, TImageIO& aIO, std::string& aError,
               const TPercentFn& aProgress = nullptr, bool aAutoOrient = true);
// Writes aRaster to aFileName in the format of its extension. The library
// writes to a temporary name beside the target and renames it on success.
// With aSource, the photo's metadata goes along (CopyPhotoMetadata of
// io/metadata.h; with aStrip its resolution only).
bool SaveImage(TRaster& aRaster, const std::string& aFileName, std::string& aError,
               const TPercentFn& aProgress = nullptr, const TIOParams* aSource = nullptr,
               bool aStrip = false);
// The help of --strip, shared by convert and apply.
extern const char* const kStripHelp;
// The file type codes reading aFileName and writing it would use, by its
// extension; 0 when the extension names no format (for time shares).
int ReadTypeOf(const std::string& aFileName);
int WriteTypeOf(const std::string& aFileName);
// Writes a text file safely (io/safesave.h): through a temporary name
// beside it, then renamed over it.
bool WriteTextFile(const std::string& aFileName, const std::string& aText, std::string& aError);

// ---- threads and memory ----------------------------------------------------------
// The picture-size policy: at most kDefaultMaxPixels pixels per picture
// read, unless QUENBRILL_MAX_PIXELS (read by main) or --max-pixels (0: no
// limit) says otherwise.
constexpr uint64_t kDefaultMaxPixels = kPolicyMaxPixels;
void AddMaxPixelsOption(CLI::App& aSub);
// Sets the process's thread budget from --threads (0: keep the default,
// ThreadBudget() of core/parallel.h) and returns it.
int UseThreads(int aThreads);

// The size a picture file declares in its header (PNG, JPEG, TIFF, BMP,
// GIF, PCX), read without decoding. False when it cannot tell.
bool PeekPictureSize(const std::string& aFileName, uint64_t& aWidth, uint64_t& aHeight);

// How much memory converting one photo takes at its peak, per pixel of the
// photo: what the seven layers, the codecs' buffers and the drawn look
// hold, plus for each look being drawn and written at once (--all-styles,
// --sheet) the drawn picture and its encoder.
struct TPhotoMemory {
  double BytesPerPixel = 0;
  double BytesPerPixelPerWriter = 0;
  int Writers = 0;
  uint64_t FixedBytes = 0;
};
// The memory aModel says the photo aFileName takes, from its header (a file
// whose size cannot be read counts a pixel per byte of the file).
uint64_t EstimatePhotoBytes(const std::string& aFileName, const TPhotoMemory& aModel);
// Bytes the process may still take: MemAvailable of /proc/meminfo, or what
// a cgroup memory limit leaves when that is less. QUENBRILL_MEMORY_LIMIT
// (bytes) stands in for both, for tests.
uint64_t AvailableMemory();

// ---- subcommands ---------------------------------------------------------------
// Each Add* registers its subcommand and its options on aApp and returns the
// function that does the work after parsing and gives the exit status.
using TRunner = std::function<int()>;
struct TCommand {
  CLI::App* App;
  TRunner Run;
};

TCommand AddConvert(CLI::App& aApp);
TCommand AddApply(CLI::App& aApp);
TCommand AddCompose(CLI::App& aApp);
TCommand AddInfo(CLI::App& aApp);
TCommand AddStyles(CLI::App& aApp);
TCommand AddBlends(CLI::App& aApp);
TCommand AddFormats(CLI::App& aApp);

}  // namespace qbcli
