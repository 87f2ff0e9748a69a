// --resize and --filter of convert and apply: the picture read is resampled
// right after loading, before the conversion or the operations.
#pragma once

#include <cstdint>
#include <string>

class TForm1;
class TImageProc;

namespace CLI {
class App;
}

namespace qbcli {

struct TResizeOptions {
  std::string Geometry;  // empty: no resize
  std::string Filter = "auto";
};

// Adds --resize GEOMETRY and --filter NAME to aSub, both checked when parsed
// (a bad value is a usage error naming what is accepted).
void AddResizeOptions(CLI::App& aSub, TResizeOptions& aOptions);

// The size --resize makes of a picture of aWidth x aHeight (unchanged
// without it or for a size the geometry cannot take).
void ResizedSize(const TResizeOptions& aOptions, uint64_t& aWidth, uint64_t& aHeight);

// Resamples the picture aProc works on to what the geometry makes of its
// size, within the picture-size limit (GetMaxPixels). Nothing happens
// without --resize, or when the geometry keeps the size. False with
// aError naming aFile when the size is refused or the memory runs out.
bool ResizeLoaded(const TResizeOptions& aOptions, TImageProc& aProc, const std::string& aFile,
                  std::string& aError);

// The same on the photo Open has just put into aForm's view, then the
// outline window recomputed from the new size as Open computes it.
bool ResizeOpened(const TResizeOptions& aOptions, TForm1& aForm, const std::string& aFile,
                  std::string& aError);

}  // namespace qbcli
