// Shared pieces of the command line: exit codes, error reporting, output-path
// checks and the subcommands' entry points (the progress line: cli/progress.h).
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
#include "cli/progress.h"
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

struct TWriteOptions;  // cli/params.h

// ---- standard streams ---------------------------------------------------------------
// "-" as an input reads standard input (the format from the content), as an
// output writes standard output (the format from --format).
bool IsStandardStream(const std::string& aName);
// The names messages give them.
constexpr const char* kStdinName = "standard input";
constexpr const char* kStdoutName = "standard output";
// Reads all of standard input (once per process; not from a terminal).
bool ReadStandardInput(std::vector<uint8_t>& aData, std::string& aError);
// Writes all of aData to standard output; a closed pipe (EPIPE) is a failure.
bool WriteStandardOutput(const uint8_t* aData, size_t aSize, std::string& aError);
// Reads standard input into aIO's raster, the format found from the content.
bool LoadStandardInput(TImageIO& aIO, std::string& aError);
// Encodes aIO's raster as SaveToFile writes a file of extension aFormat
// ("png", ".jpg"), then writes it to standard output.
bool SaveToStandardOutput(TImageIO& aIO, const std::string& aFormat, std::string& aError);
// Copies standard input to a new temporary file whose extension is that of
// the format found from its content, for readers that take a file name;
// the caller removes it. Empty with aError on failure.
std::string StandardInputToTempFile(std::string& aError);

// A JSON string literal of aText: quotes, backslashes and control characters
// escaped; each byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string JsonString(const std::string& aText);
// A field of a tab-separated line: backslash, tab, newline and carriage
// return written as \\, \t, \n and \r.
std::string TsvField(const std::string& aText);

// ---- inputs and outputs ---------------------------------------------------------------
// Checks the inputs before anything else: one that does not exist and holds
// a glob character (* ? [) is a pattern that matched nothing (TUsageError);
// when every input is missing, each is reported as "NAME: no such file" and
// kExitFailed is returned. kExitOk otherwise ("-" is standard input, and
// may be given once, and not when it is a terminal).
int CheckInputs(const std::vector<std::string>& aInputs);
// Checks -f/--format against the output: "-" needs it (and standard output
// must not be a terminal); a file's extension must name the same format.
// aFormat empty: not given. Throws TUsageError.
void CheckOutputFormat(const std::string& aOutput, const std::string& aFormat);
// The look aText names: its index, its name (case ignored) or its slug
// ("cartoon-colours"); -1 when none.
int FindLook(const std::string& aText);
// Every look as "INDEX NAME (SLUG)", comma-separated, for errors.
std::string LookList();

// Reads aFileName into aRaster with a fresh TImageIO. With aAutoOrient a
// photo whose EXIF (or TIFF) orientation says it is turned or mirrored is
// turned upright, as viewers show it. On failure returns false with the
// error in aError (naming the file).
bool LoadImage(const std::string& aFileName, TRaster& aRaster, std::string& aError,
               const TPercentFn& aProgress = nullptr, bool aAutoOrient = true);
// The same into aIO's attached raster, leaving what the file held in aIO.Params.
// With aByContent the format is found from the content first (the extension
// when the content matches none).
bool LoadImage(const std::string& aFileName, TImageIO& aIO, std::string& aError,
               const TPercentFn& aProgress = nullptr, bool aAutoOrient = true,
               bool aByContent = false);
// Writes aRaster to aFileName in the format of its extension. The library
// writes to a temporary name beside the target and renames it on success.
// aWrite's writer parameters are set first; "-" writes standard output in
// aWrite's Format.
// With aSource, the photo's metadata goes along (CopyPhotoMetadata of
// io/metadata.h; with aStrip its resolution only).
bool SaveImage(TRaster& aRaster, const std::string& aFileName, std::string& aError,
               const TPercentFn& aProgress = nullptr, const TWriteOptions* aWrite = nullptr,
               const TIOParams* aSource = nullptr, bool aStrip = false);
// The format whose strong signature (PNG, GIF, JPEG, TIFF, BMP) the first
// bytes of aFileName carry; ioUnknown when none does or it cannot be read.
// LoadImage reads such a file with that format whatever its extension.
int ContentTypeOf(const std::string& aFileName);
// After a read of aFileName that returned a picture: a damaged file
// (aParams.ReadWarning set) is told in one line on standard error,
// "<file>: truncated: 480 of 800 rows", and true is returned. With aStrict
// such a file counts as failed instead: false, with that line in aError
// (nothing printed). True at once for a clean read.
bool AcceptReadWarning(const std::string& aFileName, const TIOParams& aParams, bool aStrict,
                       std::string& aError);
// The --strict flag of convert, apply and info.
void AddStrictOption(CLI::App& aSub, bool& aStrict);
// The help of --strip, shared by convert and apply.
extern const char* const kStripHelp;
// The file type codes reading aFileName and writing it would use, by its
// content (as LoadImage) or extension; 0 when neither names a format (for
// time shares).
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
  // The size the photo is converted at, from the size read (--resize);
  // unset: the size read.
  std::function<void(uint64_t& aWidth, uint64_t& aHeight)> ConvertedSize;
};
// The memory aModel says the photo aFileName takes, from its header (a file
// whose size cannot be read counts a pixel per byte of the file).
uint64_t EstimatePhotoBytes(const std::string& aFileName, const TPhotoMemory& aModel);
// Bytes the process may still take: MemAvailable of /proc/meminfo, or what
// a cgroup memory limit leaves when that is less, each less a margin for
// the rest of the system (an eighth, at most 1 GiB): the photos' estimates
// are measured peaks, and other programs and the page cache go on using
// memory while a batch runs. QUENBRILL_MEMORY_LIMIT (bytes) stands in for
// all of it, margin included, for tests.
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
