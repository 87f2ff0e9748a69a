// What a photo carries besides its pixels, as kept in TIOParams: the
// Photoshop resource block (APP13) that holds the IPTC records and a
// resolution, and the copy of a photo's metadata onto the parameters of a
// save.
#pragma once

#include <cstdint>
#include <vector>

#include "io/imageio.h"

// The resolution of a Photoshop resource block ("Photoshop 3.0\0" and its
// "8BIM" resources, as IPTC_Data holds it): resource 0x03ED, whose values
// are pixels per inch whatever unit it displays. False when there is none
// or it is malformed.
bool ReadPhotoshopResolution(const std::vector<uint8_t>& aBlock, int& aDpiX, int& aDpiY);

// The IPTC records (resource 0x0404) of a Photoshop resource block; empty
// when there are none.
std::vector<uint8_t> IptcRecords(const std::vector<uint8_t>& aBlock);

// A Photoshop resource block holding aRecords as its IPTC resource.
std::vector<uint8_t> PhotoshopBlockOfIptc(const std::vector<uint8_t>& aRecords);

// Puts the metadata of the photo read into aSource onto aTarget, the
// parameters of a save of a picture made from it: the resolution always,
// and unless aResolutionOnly the EXIF block (its thumbnail removed: it
// shows the old pixels), its orientation, the ICC profile (an RGB or grey
// one: the pixels read are RGB or grey whatever the file held), XMP, the
// IPTC block and the JPEG comments.
void CopyPhotoMetadata(const TIOParams& aSource, TIOParams& aTarget, bool aResolutionOnly = false);

// Turns aImg upright as the EXIF orientation aOrientation (2..8) says, and
// records that in aParams: its size, EXIF_Orientation 1 and orientation 1
// in the kept EXIF block and in every kept APP1 marker, so that a save and
// a later load do not turn it again. False when memory runs out.
bool TurnUprightByExif(TRaster& aImg, TIOParams& aParams, int aOrientation);
