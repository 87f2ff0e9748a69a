// Photoshop resource blocks and the metadata carried from a photo to what
// is saved from it. Every resource is checked against the block before it
// is read.
#include "io/metadata.h"

#include <cmath>
#include <cstring>

#include "io/exif.h"

namespace {

constexpr char kPhotoshop[] = "Photoshop 3.0";  // 14 bytes with its 0

uint32_t Be32(const uint8_t* aAt) {
  return uint32_t(aAt[0]) << 24 | uint32_t(aAt[1]) << 16 | uint32_t(aAt[2]) << 8 | aAt[3];
}

// Calls aFn(id, data offset, data size) for each resource of the block
// until it returns false or the resources end or stop making sense.
template <class TFn>
void ForEachResource(const std::vector<uint8_t>& aBlock, TFn aFn) {
  if (aBlock.size() < sizeof kPhotoshop ||
      std::memcmp(aBlock.data(), kPhotoshop, sizeof kPhotoshop) != 0)
    return;
  size_t pos = sizeof kPhotoshop;
  while (pos + 12 <= aBlock.size()) {
    if (std::memcmp(aBlock.data() + pos, "8BIM", 4) != 0) return;
    const uint32_t id = uint32_t(aBlock[pos + 4]) << 8 | aBlock[pos + 5];
    size_t q = pos + 6;
    q += (size_t(aBlock[q]) + 2) & ~size_t(1);  // Pascal name padded to even length
    if (q + 4 > aBlock.size()) return;
    const uint32_t size = Be32(aBlock.data() + q);
    q += 4;
    if (size > aBlock.size() - q) return;
    if (!aFn(id, q, size_t(size))) return;
    pos = q + size + (size & 1);
  }
}

}  // namespace

bool ReadPhotoshopResolution(const std::vector<uint8_t>& aBlock, int& aDpiX, int& aDpiY) {
  bool found = false;
  ForEachResource(aBlock, [&](uint32_t aId, size_t aAt, size_t aSize) {
    if (aId != 0x03ED || aSize < 16) return true;
    // 16.16 fixed-point pixels per inch, horizontal then vertical.
    const double x = std::nearbyint(Be32(aBlock.data() + aAt) / 65536.0);
    const double y = std::nearbyint(Be32(aBlock.data() + aAt + 8) / 65536.0);
    if (x >= 1 && y >= 1) {
      aDpiX = int(x);
      aDpiY = int(y);
      found = true;
    }
    return false;
  });
  return found;
}

std::vector<uint8_t> IptcRecords(const std::vector<uint8_t>& aBlock) {
  std::vector<uint8_t> records;
  ForEachResource(aBlock, [&](uint32_t aId, size_t aAt, size_t aSize) {
    if (aId != 0x0404) return true;
    records.assign(aBlock.begin() + std::ptrdiff_t(aAt),
                   aBlock.begin() + std::ptrdiff_t(aAt + aSize));
    return false;
  });
  return records;
}

std::vector<uint8_t> PhotoshopBlockOfIptc(const std::vector<uint8_t>& aRecords) {
  // Reserved first: GCC 12 warns falsely about ranged inserts into small
  // byte vectors.
  std::vector<uint8_t> block;
  block.reserve(sizeof kPhotoshop + 12 + aRecords.size() + 1);
  for (const char c : kPhotoshop) block.push_back(uint8_t(c));
  const uint32_t n = uint32_t(aRecords.size());
  for (const uint8_t b :
       {uint8_t('8'), uint8_t('B'), uint8_t('I'), uint8_t('M'), uint8_t(4), uint8_t(4), uint8_t(0),
        uint8_t(0), uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)})
    block.push_back(b);
  block.insert(block.end(), aRecords.begin(), aRecords.end());
  if (n & 1) block.push_back(0);
  return block;
}

void CopyPhotoMetadata(const TIOParams& aSource, TIOParams& aTarget, bool aResolutionOnly) {
  aTarget.DpiX = aSource.DpiX;
  aTarget.DpiY = aSource.DpiY;
  if (aResolutionOnly) return;
  aTarget.EXIF_Data = aSource.EXIF_Data;
  RemoveExifThumbnail(aTarget.EXIF_Data);
  aTarget.EXIF_Orientation = aSource.EXIF_Orientation;
  // The readers hand on RGB (or grey) pixels: a CMYK profile no longer
  // describes them, and a viewer would misread the colours through it.
  const std::vector<uint8_t>& icc = aSource.ICC_Data;
  if (icc.size() >= 20 && (std::memcmp(icc.data() + 16, "RGB ", 4) == 0 ||
                           std::memcmp(icc.data() + 16, "GRAY", 4) == 0))
    aTarget.ICC_Data = icc;
  aTarget.XMP_Data = aSource.XMP_Data;
  aTarget.IPTC_Data = aSource.IPTC_Data;
  for (const TJPEGMarker& m : aSource.JPEG_MarkerList)
    if (m.Code == 254) aTarget.JPEG_MarkerList.push_back(m);  // comments
}

bool TurnUprightByExif(TRaster& aImg, TIOParams& aParams, int aOrientation) {
  if (!ApplyOrientation(aImg, aOrientation)) return false;
  aParams.Width = aImg.Width();
  aParams.Height = aImg.Height();
  aParams.EXIF_Orientation = 1;
  WriteJpegExifOrientation(aParams.EXIF_Data, 1);
  constexpr int kApp1 = 0xE1;
  for (TJPEGMarker& m : aParams.JPEG_MarkerList)
    if (m.Code == kApp1) WriteJpegExifOrientation(m.Data, 1);
  return true;
}
