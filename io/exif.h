// EXIF orientation: reading tag 0x0112 from IFD0 of a TIFF-structured EXIF
// block, and turning a decoded picture upright from it.
#pragma once

#include <cstddef>
#include <cstdint>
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
