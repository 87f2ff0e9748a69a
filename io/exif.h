// EXIF blocks: the orientation (tag 0x0112 of IFD0) and turning a decoded
// picture upright from it; the resolution of IFD0; removing the embedded
// thumbnail; and the block taken apart into its directories and put back
// together, which TIFF files need (their EXIF lives in their own
// directories, not in one block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/raster.h"

// The orientation (1..8) in IFD0 of aTiff, which starts at the "II"/"MM"
// byte order mark; 0 when the block is malformed or has no valid tag.
int ReadExifOrientation(const uint8_t* aTiff, size_t aSize);

// Same for a JPEG APP1 block, which starts with "Exif\0\0".
int ReadJpegExifOrientation(const std::vector<uint8_t>& aApp1);

// Writes aValue into the orientation tag of a JPEG APP1 block in place;
// false when the block has no such tag.
bool WriteJpegExifOrientation(std::vector<uint8_t>& aApp1, int aValue);

// Replaces aImg (and its alpha) by the picture seen with orientation
// aOrientation (2..8, TIFF and EXIF numbering) turned to the normal
// top-left view; other values leave it as it is. False when out of memory.
bool ApplyOrientation(TRaster& aImg, int aOrientation);

// EXIF_Data as the readers leave it: "Exif\0\0" and then the TIFF structure;
// a block without the prefix is the TIFF structure alone. The offset of the
// structure in aExif, or SIZE_MAX when the block is too short to hold one.
size_t ExifTiffStart(const std::vector<uint8_t>& aExif);

// The resolution in IFD0 (XResolution, YResolution, ResolutionUnit) in dots
// per inch, centimetres converted; false when the block has none, has unit
// 1 (no absolute unit), or a value is malformed (zero denominator, out of
// range).
bool ReadExifResolution(const uint8_t* aTiff, size_t aSize, int& aDpiX, int& aDpiY);

// Writes the resolution (inches) into IFD0 of aExif (prefixed or not): in
// place when the three entries are there, else through a new IFD0 at the
// end of the block holding the old entries and the three, so that no value
// moves. An empty aExif becomes a minimal block ("Exif\0\0", IFD0 with the
// three entries). False, with aExif unchanged, when the block is malformed
// or would outgrow aMaxSize.
bool WriteExifResolution(std::vector<uint8_t>& aExif, int aDpiX, int aDpiY,
                         size_t aMaxSize = 65533);

// Removes the thumbnail (IFD1 and its image) from aExif: the link from
// IFD0 is cut, and when nothing the other directories use lies behind the
// thumbnail's bytes the block is cut short there; otherwise those bytes
// are zeroed. True when there was a thumbnail. A malformed block is left
// as it is.
bool RemoveExifThumbnail(std::vector<uint8_t>& aExif);

// Sets PixelXDimension and PixelYDimension of the EXIF directory in place
// where the block has them (SHORT values that cannot hold the size are left
// alone); false when it has neither.
bool WriteExifPixelSize(std::vector<uint8_t>& aExif, int aWidth, int aHeight);

// One directory entry with its value bytes, in the byte order of the block
// it came from.
struct TExifEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Value;
};

// The directories of an EXIF block: IFD0 and the EXIF, GPS and
// interoperability sub-directories (their pointer entries are not in the
// lists: writing makes them anew). IFD1 is left out.
struct TExifTree {
  bool Little = true;
  std::vector<TExifEntry> Ifd0, Exif, Gps, Interop;
  bool Empty() const { return Ifd0.empty() && Exif.empty() && Gps.empty() && Interop.empty(); }
};

// Reads the directories of the TIFF structure at aTiff; aIfd0 is the
// offset of the first directory (0: the one the header names), and a
// non-empty aIfd0Only keeps only those tags of it. Entries whose value lies
// outside the block, or of a type it cannot size, are skipped, and so are
// values once the copied ones add up to the block's size. False when the
// structure is malformed.
bool ReadExifTree(const uint8_t* aTiff, size_t aSize, TExifTree& aTree, uint64_t aIfd0 = 0,
                  std::span<const uint16_t> aIfd0Only = {});

// Appends the sub-directories of aTree (and IFD0 when aWithIfd0) to aOut,
// values converted to the byte order aLittle, offsets counted from aOut's
// start. Returns the offsets of the EXIF and GPS directories written (0 for
// an empty one) and of IFD0 (0 when not written).
struct TExifOffsets {
  uint32_t Ifd0 = 0, Exif = 0, Gps = 0;
};
TExifOffsets AppendExifTree(std::vector<uint8_t>& aOut, const TExifTree& aTree, bool aLittle,
                            bool aWithIfd0);

// A complete block ("Exif\0\0", header, IFD0 and the sub-directories) of
// aTree in its own byte order.
std::vector<uint8_t> MakeExifBlock(const TExifTree& aTree);

// Appends the EXIF and GPS directories of aTree to the classic TIFF file
// aFile and points its first directory at them: that directory is written
// again at the end with the two pointer entries, so nothing else moves.
// False, with aFile as it was, when there is nothing to add or the file is
// not a classic TIFF whose offsets can grow.
bool AttachExifToTiff(std::vector<uint8_t>& aFile, const TExifTree& aTree);
