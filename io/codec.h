// The interface between the load/save frames of TImageIO and one codec.
// Every codec lives in io/codecs/<fmt>.cpp and exposes one TCodec; its row
// in the format registry (io/registry.cpp) names it and says everything
// else about the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/imageio.h"

// What a codec gets for one read or write.
struct TCodecJob {
  TIOParams& Params;
  TProgressRecord& Progress;               // Progress.Aborting points at the IO's flag
  std::string& Error;                      // set to the cause on failure ("header width 0")
  bool Abort(const std::string& aCause) {  // marks the job failed; returns false
    if (Progress.Aborting) *Progress.Aborting = true;
    if (Error.empty()) Error = aCause;
    return false;
  }
  bool Aborting() const { return Progress.Aborting && *Progress.Aborting; }
  // The file was damaged but a picture came out: says what the reader got
  // past ("truncated: 480 of 800 rows"), in Params.ReadWarning. The first
  // warning of a read is kept.
  void Warn(const std::string& aWhat) {
    if (Params.ReadWarning.empty()) Params.ReadWarning = aWhat;
  }
};

struct TCodec {
  // True when the first bytes look like this format.
  bool (*Sniff)(TBytes aData);
  // Decodes aData into aOut (allocating it, alpha channel included). Never
  // reads outside aData, never allocates past GetMaxRasterBytes(). On
  // failure calls aJob.Abort; aOut is unchanged if the failure came before
  // the allocation, else it holds what was decoded.
  void (*Read)(TBytes aData, TRaster& aOut, TCodecJob& aJob);
  // Encodes aIn (any pixel format) into aOut. On failure or cancel calls
  // aJob.Abort; the caller then writes nothing.
  void (*Write)(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob);
};

// The codec of a file type code, or null when the format is not built.
const TCodec* FindCodec(int aFileType);

// Shared header check: positive size within the pixel cap for the format.
// Words the cause into aJob on failure.
bool CheckHeader(int aWidth, int aHeight, TPixelFormat aFormat, TCodecJob& aJob);

// The first check every writer shares: a picture to write, no wider or
// higher than aMaxSide (0: no limit of the format's own). Words the cause
// into aJob ("image too large for PCX (at most 65535 x 65535)") on failure.
bool CheckWritable(const TRaster& aIn, int aMaxSide, const char* aFormat, TCodecJob& aJob);

// The last step every reader shares: an alpha channel that came out fully
// opaque is dropped, and a palette or grey picture becomes pf24RGB unless
// aJob.Params.IsNativePixelFormat asks for the native buffer. False (with
// aJob aborted) when the memory for the expansion cannot be had.
bool FinishDecodedImage(TRaster& aImage, TCodecJob& aJob);

// Reserves aBytes in aOut for an encoder's output. Large buffers are asked
// to live on huge pages: filling fresh memory costs more in page faults
// than the encoding of a simple format itself. False when out of memory.
bool ReserveOutput(std::vector<uint8_t>& aOut, size_t aBytes);
