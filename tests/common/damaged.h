// Damaged files made from good ones, for the tests of what a read of a
// broken file gives and says: cuts, chunks with a wrong checksum, image
// data that ends early, stray bytes. Each function takes a good file's
// bytes as this system writes them and returns the damaged copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbtest {

using TFileBytes = std::vector<uint8_t>;

// The first aFraction of the file.
inline TFileBytes CutAt(const TFileBytes& aFile, double aFraction) {
  return TFileBytes(aFile.begin(), aFile.begin() + ptrdiff_t(double(aFile.size()) * aFraction));
}

// ---- PNG -------------------------------------------------------------------------

inline uint32_t PngBe32(const uint8_t* aAt) {
  return uint32_t(aAt[0]) << 24 | uint32_t(aAt[1]) << 16 | uint32_t(aAt[2]) << 8 | aAt[3];
}

// Offset of the first chunk of type aType (its length field); throws if none.
inline size_t PngChunk(const TFileBytes& aPng, const char* aType) {
  for (size_t at = 8; at + 12 <= aPng.size(); at += PngBe32(&aPng[at]) + 12)
    if (std::memcmp(&aPng[at + 4], aType, 4) == 0) return at;
  throw std::logic_error(std::string("no ") + aType + " chunk");
}

// Cut in the middle of the first IDAT chunk's data.
inline TFileBytes PngCutMidIdat(const TFileBytes& aPng) {
  const size_t at = PngChunk(aPng, "IDAT");
  return TFileBytes(aPng.begin(), aPng.begin() + ptrdiff_t(at + 8 + PngBe32(&aPng[at]) / 2));
}

// Everything up to the IEND chunk, which is missing.
inline TFileBytes PngWithoutEnd(const TFileBytes& aPng) {
  return TFileBytes(aPng.begin(), aPng.begin() + ptrdiff_t(PngChunk(aPng, "IEND")));
}

// A tEXt chunk with a wrong checksum put after the header chunk.
inline TFileBytes PngBadTextChecksum(const TFileBytes& aPng) {
  const size_t after = PngChunk(aPng, "IHDR") + 12 + 13;
  // Length 13, type, "Comment", 0, "hello", a checksum that is not.
  static const uint8_t kChunk[] = {0,   0,   0, 13,  't', 'E', 'X', 't', 'C',  'o',  'm',  'm', 'e',
                                   'n', 't', 0, 'h', 'e', 'l', 'l', 'o', 0xDE, 0xAD, 0xBE, 0xEF};
  TFileBytes out = aPng;
  out.insert(out.begin() + ptrdiff_t(after), std::begin(kChunk), std::end(kChunk));
  return out;
}

// ---- GIF -------------------------------------------------------------------------

// Offset of the first data sub-block of the first image (after its
// minimum code size byte).
inline size_t GifImageData(const TFileBytes& aGif) {
  size_t p = 13;
  if (aGif[10] & 0x80) p += size_t(3) << ((aGif[10] & 7) + 1);
  while (p < aGif.size()) {
    if (aGif[p] == 0x21) {  // extension: label, then sub-blocks
      p += 2;
      while (p < aGif.size() && aGif[p] != 0) p += aGif[p] + 1u;
      ++p;
    } else if (aGif[p] == 0x2C) {
      const uint8_t flags = aGif[p + 9];
      p += 10;
      if (flags & 0x80) p += size_t(3) << ((flags & 7) + 1);
      return p + 1;
    } else {
      break;
    }
  }
  throw std::logic_error("no image in the GIF");
}

// Cut inside the first image's LZW data, in the middle of its sub-blocks.
inline TFileBytes GifCutMidLzw(const TFileBytes& aGif) {
  const size_t data = GifImageData(aGif);
  return TFileBytes(aGif.begin(), aGif.begin() + ptrdiff_t(data + (aGif.size() - data) / 2));
}

// The first image's data sub-blocks stop after about half of them, before
// the LZW end code, and the file goes on: block terminator, trailer.
inline TFileBytes GifBlocksStopEarly(const TFileBytes& aGif) {
  const size_t data = GifImageData(aGif);
  size_t p = data;
  while (aGif[p] != 0 && p - data < (aGif.size() - data) / 2) p += aGif[p] + 1u;
  TFileBytes out(aGif.begin(), aGif.begin() + ptrdiff_t(p));
  out.push_back(0x00);
  out.push_back(0x3B);
  return out;
}

// ---- JPEG ------------------------------------------------------------------------

// Cut in the middle of the data of the scan that starts at or after
// aFraction of the file (inside its entropy-coded data, not its header).
inline TFileBytes JpegCutInScan(const TFileBytes& aJpeg, double aFraction) {
  size_t sos = size_t(double(aJpeg.size()) * aFraction);
  while (sos + 4 < aJpeg.size() && !(aJpeg[sos] == 0xFF && aJpeg[sos + 1] == 0xDA)) ++sos;
  const size_t data = sos + 2 + (size_t(aJpeg[sos + 2]) << 8 | aJpeg[sos + 3]);
  size_t end = data;
  while (end + 1 < aJpeg.size() &&
         !(aJpeg[end] == 0xFF && aJpeg[end + 1] != 0 && (aJpeg[end + 1] & 0xF8) != 0xD0))
    ++end;
  return TFileBytes(aJpeg.begin(), aJpeg.begin() + ptrdiff_t(data + (end - data) / 2));
}

// Three stray bytes before the first scan's marker (libjpeg warns, then
// goes on).
inline TFileBytes JpegStrayBytes(const TFileBytes& aJpeg) {
  size_t sos = 2;
  while (sos + 1 < aJpeg.size() && !(aJpeg[sos] == 0xFF && aJpeg[sos + 1] == 0xDA)) ++sos;
  TFileBytes out = aJpeg;
  out.insert(out.begin() + ptrdiff_t(sos), {0x12, 0x34, 0x56});
  return out;
}

// ---- TIFF ------------------------------------------------------------------------

// An uncompressed 8-bit TIFF laid out header, directory, samples (the
// directory first, as many writers put it, so that a cut lands in the
// strips), one strip per row. aPhotometric 1 is grey (one sample), 8 CIE
// L*a*b* (three); aSamples holds the rows.
inline TFileBytes TiffDirectoryFirst(int aWidth, int aHeight, int aPhotometric,
                                     const TFileBytes& aSamples) {
  const int spp = aPhotometric == 8 ? 3 : 1;
  const uint32_t rowBytes = uint32_t(aWidth * spp);
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count, Value;
  };
  const int kEntries = 10;
  const uint32_t ifd = 8, ifdEnd = ifd + 2 + kEntries * 12 + 4;
  const uint32_t bits = ifdEnd, offsets = bits + 6, counts = offsets + 4 * uint32_t(aHeight);
  const uint32_t pixels = counts + 4 * uint32_t(aHeight);
  const TEntry e[kEntries] = {
      {256, 4, 1, uint32_t(aWidth)},
      {257, 4, 1, uint32_t(aHeight)},
      {258, 3, uint32_t(spp), spp == 1 ? 8u : bits},
      {259, 3, 1, 1},
      {262, 3, 1, uint32_t(aPhotometric)},
      {273, 4, uint32_t(aHeight), aHeight == 1 ? pixels : offsets},
      {277, 3, 1, uint32_t(spp)},
      {278, 4, 1, 1},
      {279, 4, uint32_t(aHeight), aHeight == 1 ? rowBytes : counts},
      {284, 3, 1, 1},
  };
  TFileBytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(kEntries);
  for (const TEntry& x : e) {
    u16(x.Tag);
    u16(x.Type);
    u32(x.Count);
    if (x.Type == 3 && x.Count == 1) {
      u16(x.Value);
      u16(0);
    } else {
      u32(x.Value);
    }
  }
  u32(0);
  u16(8), u16(8), u16(8);
  for (int y = 0; y < aHeight; ++y) u32(pixels + uint32_t(y) * rowBytes);
  for (int y = 0; y < aHeight; ++y) u32(rowBytes);
  out.insert(out.end(), aSamples.begin(), aSamples.end());
  return out;
}

}  // namespace qbtest
