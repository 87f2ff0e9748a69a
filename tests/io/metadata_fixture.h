// A camera's metadata made by hand: an EXIF block with a Make, a date taken
// and an embedded thumbnail, a small ICC profile that PNG accepts, an XMP
// packet and IPTC records; and splicing JPEG segments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "io/exif.h"
#include "io/metadata.h"

namespace qbmeta {

constexpr char kMake[] = "QuenCam";
constexpr char kDateTaken[] = "2024:05:06 07:08:09";
// The thumbnail's bytes: found in a file only where the thumbnail went along.
constexpr char kThumbnail[] = "THUMBNAIL-PAYLOAD-7f3a";

inline std::vector<uint8_t> Bytes(const char* aText) {
  return std::vector<uint8_t>(aText, aText + std::strlen(aText) + 1);
}

inline bool Contains(const std::vector<uint8_t>& aData, const std::string& aText) {
  return std::search(aData.begin(), aData.end(), aText.begin(), aText.end()) != aData.end();
}

// "Exif\0\0", IFD0 with Make, the EXIF directory with DateTimeOriginal and,
// with aThumbnail, an IFD1 pointing at kThumbnail at the end of the block.
inline std::vector<uint8_t> CameraExif(bool aLittle, bool aThumbnail = true) {
  TExifTree tree;
  tree.Little = aLittle;
  tree.Ifd0.push_back({0x010F, 2, uint32_t(sizeof kMake), Bytes(kMake)});
  tree.Exif.push_back({0x9003, 2, uint32_t(sizeof kDateTaken), Bytes(kDateTaken)});
  std::vector<uint8_t> b = MakeExifBlock(tree);
  if (!aThumbnail) return b;
  uint8_t* t = b.data() + 6;
  auto get16 = [&](size_t o) {
    return aLittle ? uint32_t(t[o] | t[o + 1] << 8) : uint32_t(t[o] << 8 | t[o + 1]);
  };
  auto get32 = [&](size_t o) {
    return aLittle ? get16(o) | get16(o + 2) << 16 : get16(o) << 16 | get16(o + 2);
  };
  auto put32 = [&](std::vector<uint8_t>& aTo, size_t aAt, uint32_t aV) {
    for (int i = 0; i < 4; ++i) aTo[aAt + size_t(aLittle ? i : 3 - i)] = uint8_t(aV >> (8 * i));
  };
  const size_t ifd0 = get32(4);
  const size_t link = ifd0 + 2 + get16(ifd0) * 12;
  if (b.size() & 1) b.push_back(0);
  const size_t ifd1 = b.size() - 6;
  const size_t thumb = ifd1 + 2 + 2 * 12 + 4;
  std::vector<uint8_t> dir(2 + 2 * 12 + 4, 0);
  dir[aLittle ? 0 : 1] = 2;
  const uint32_t tags[2] = {0x0201, 0x0202};
  const uint32_t values[2] = {uint32_t(thumb), uint32_t(sizeof kThumbnail)};
  for (size_t i = 0; i < 2; ++i) {
    uint8_t* e = dir.data() + 2 + i * 12;
    e[aLittle ? 0 : 1] = uint8_t(tags[i]);
    e[aLittle ? 1 : 0] = uint8_t(tags[i] >> 8);
    e[aLittle ? 2 : 3] = 4;  // LONG
    e[aLittle ? 4 : 7] = 1;  // one value
    put32(dir, 2 + i * 12 + 8, values[i]);
  }
  for (uint8_t c : dir) b.push_back(c);
  for (char c : std::string(kThumbnail, sizeof kThumbnail)) b.push_back(uint8_t(c));
  put32(b, 6 + link, uint32_t(ifd1));
  return b;
}

// The ASCII value of aTag in the directories of an EXIF block ("" if none).
inline std::string ExifText(const std::vector<uint8_t>& aExif, uint16_t aTag) {
  const size_t at = ExifTiffStart(aExif);
  TExifTree tree;
  if (at == SIZE_MAX || !ReadExifTree(aExif.data() + at, aExif.size() - at, tree)) return "";
  for (const auto* dir : {&tree.Ifd0, &tree.Exif})
    for (const TExifEntry& e : *dir)
      if (e.Tag == aTag)
        return std::string(e.Value.begin(), std::find(e.Value.begin(), e.Value.end(), 0));
  return "";
}

// A monitor RGB profile of a header and one text tag, as libpng accepts
// (a profile much shorter than this is refused on reading).
inline std::vector<uint8_t> SmallIccProfile() {
  std::vector<uint8_t> p(640, 0);
  auto put32 = [&](size_t aAt, uint32_t aV) {
    for (int i = 0; i < 4; ++i) p[aAt + size_t(i)] = uint8_t(aV >> (24 - 8 * i));
  };
  auto put4cc = [&](size_t aAt, const char* aCode) { std::memcpy(p.data() + aAt, aCode, 4); };
  put32(0, uint32_t(p.size()));
  put4cc(4, "qbrl");
  put32(8, 0x02100000);
  put4cc(12, "mntr");
  put4cc(16, "RGB ");
  put4cc(20, "XYZ ");
  put4cc(36, "acsp");
  put32(68, 0x0000F6D6);  // D50
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put4cc(80, "qbrl");
  put32(128, 1);  // the tag table: "cprt", a text from 144 to the end
  put4cc(132, "cprt");
  put32(136, 144);
  put32(140, uint32_t(p.size() - 144));
  put4cc(144, "text");
  for (size_t i = 152; i + 1 < p.size(); ++i) p[i] = uint8_t('a' + i % 26);
  return p;
}

inline std::vector<uint8_t> SmallXmp() {
  const std::string x =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='qb-xmp-mark'/></rdf:RDF>"
      "</x:xmpmeta><?xpacket end='w'?>";
  return std::vector<uint8_t>(x.begin(), x.end());
}

// IPTC records: the object name (2:05) "QuenIptc", in a Photoshop block.
inline std::vector<uint8_t> SmallIptcBlock() {
  const std::vector<uint8_t> records{0x1C, 2, 5, 0, 8, 'Q', 'u', 'e', 'n', 'I', 'p', 't', 'c'};
  return PhotoshopBlockOfIptc(records);
}

// A Photoshop block with only a resolution resource (aDpiX, aDpiY).
inline std::vector<uint8_t> PhotoshopResolutionBlock(int aDpiX, int aDpiY) {
  std::vector<uint8_t> b;
  for (char c : std::string("Photoshop 3.0", 14)) b.push_back(uint8_t(c));
  for (char c : std::string("8BIM\x03\xED\0\0", 8)) b.push_back(uint8_t(c));
  const uint8_t size[] = {0, 0, 0, 16};
  b.insert(b.end(), size, size + 4);
  for (int v : {aDpiX, aDpiY}) {
    const uint32_t fixed = uint32_t(v) << 16;
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(fixed >> s));
    for (uint8_t c : {0, 1, 0, 1}) b.push_back(c);  // pixels per inch, inches
  }
  return b;
}

// aJpeg without its APPn segments of the codes in aDrop (0xE0..0xEF), with
// the segment aCode/aData inserted after SOI when aCode is non-zero.
inline std::vector<uint8_t> SpliceJpeg(const std::vector<uint8_t>& aJpeg,
                                       std::initializer_list<int> aDrop, int aCode = 0,
                                       const std::vector<uint8_t>& aData = {}) {
  std::vector<uint8_t> out(aJpeg.begin(), aJpeg.begin() + 2);
  if (aCode) {
    const size_t len = aData.size() + 2;
    for (uint8_t c : {uint8_t(0xFF), uint8_t(aCode), uint8_t(len >> 8), uint8_t(len)})
      out.push_back(c);
    out.insert(out.end(), aData.begin(), aData.end());
  }
  size_t pos = 2;
  while (pos + 4 <= aJpeg.size() && aJpeg[pos] == 0xFF && aJpeg[pos + 1] != 0xDA) {
    const int code = aJpeg[pos + 1];
    const size_t len = size_t(aJpeg[pos + 2]) << 8 | aJpeg[pos + 3];
    if (std::find(aDrop.begin(), aDrop.end(), code) == aDrop.end())
      out.insert(out.end(), aJpeg.begin() + std::ptrdiff_t(pos),
                 aJpeg.begin() + std::ptrdiff_t(pos + 2 + len));
    pos += 2 + len;
  }
  out.insert(out.end(), aJpeg.begin() + std::ptrdiff_t(pos), aJpeg.end());
  return out;
}

}  // namespace qbmeta
