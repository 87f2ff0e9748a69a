// What a photo will take in memory, read from its header alone, and the
// memory the process may still take.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace qbcli {

namespace {

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le32(const uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

// JPEG: the first start-of-frame marker's height and width, walking the
// marker segments of the first aSize bytes.
bool JpegSize(const uint8_t* d, size_t aSize, uint64_t& aW, uint64_t& aH) {
  size_t i = 2;
  while (i + 9 < aSize) {
    if (d[i] != 0xFF) return false;
    const uint8_t m = d[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      aH = Be16(d + i + 5);
      aW = Be16(d + i + 7);
      return true;
    }
    i += 2 + Be16(d + i + 2);
  }
  return false;
}

// TIFF: ImageWidth (256) and ImageLength (257) of the first directory.
bool TiffSize(const uint8_t* d, size_t aSize, uint64_t& aW, uint64_t& aH) {
  const bool le = d[0] == 'I';
  auto u16 = [&](size_t o) { return le ? Le16(d + o) : Be16(d + o); };
  auto u32 = [&](size_t o) { return le ? Le32(d + o) : Be32(d + o); };
  const size_t ifd = u32(4);
  if (ifd + 2 > aSize) return false;
  const size_t n = u16(ifd);
  aW = aH = 0;
  for (size_t k = 0; k < n && ifd + 2 + k * 12 + 12 <= aSize; ++k) {
    const size_t e = ifd + 2 + k * 12;
    const uint32_t tag = u16(e), type = u16(e + 2);
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 256) aW = value;
    if (tag == 257) aH = value;
  }
  return aW > 0 && aH > 0;
}

}  // namespace

bool PeekPictureSize(const std::string& aFileName, uint64_t& aWidth, uint64_t& aHeight) {
  std::ifstream f(aFileName, std::ios::binary);
  if (!f) return false;
  // The headers this reads lie in the first bytes, but a JPEG's frame
  // header follows its EXIF block and thumbnail: read enough for those.
  std::vector<uint8_t> buf(256 << 10);
  f.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size()));
  const size_t n = size_t(f.gcount());
  const uint8_t* d = buf.data();
  if (n < 32) return false;
  if (std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) {
    aWidth = Be32(d + 16);
    aHeight = Be32(d + 20);
  } else if (d[0] == 0xFF && d[1] == 0xD8) {
    if (!JpegSize(d, n, aWidth, aHeight)) return false;
  } else if ((d[0] == 'I' && d[1] == 'I' && d[2] == 42) ||
             (d[0] == 'M' && d[1] == 'M' && d[3] == 42)) {
    if (!TiffSize(d, n, aWidth, aHeight)) return false;
  } else if (d[0] == 'B' && d[1] == 'M') {
    const uint32_t header = Le32(d + 14);
    if (header == 12) {
      aWidth = Le16(d + 18);
      aHeight = Le16(d + 20);
    } else {
      aWidth = Le32(d + 18);
      aHeight = uint32_t(std::abs(int32_t(Le32(d + 22))));
    }
  } else if (std::memcmp(d, "GIF8", 4) == 0) {
    aWidth = Le16(d + 6);
    aHeight = Le16(d + 8);
  } else if (d[0] == 0x0A && d[2] == 1) {  // PCX: window Xmin, Ymin, Xmax, Ymax
    aWidth = Le16(d + 8) - uint64_t(std::min(Le16(d + 4), Le16(d + 8))) + 1;
    aHeight = Le16(d + 10) - uint64_t(std::min(Le16(d + 6), Le16(d + 10))) + 1;
  } else {
    return false;  // TGA has no signature to trust: the caller guesses
  }
  return aWidth > 0 && aHeight > 0;
}

uint64_t EstimatePhotoBytes(const std::string& aFileName, const TPhotoMemory& aModel) {
  uint64_t w = 0, h = 0;
  uint64_t pixels = 0;
  if (PeekPictureSize(aFileName, w, h)) {
    pixels = w * h;
    // A photo resized after reading is converted at its new size; both
    // sizes are held while it is resampled.
    if (aModel.ConvertedSize) {
      uint64_t cw = w, ch = h;
      aModel.ConvertedSize(cw, ch);
      pixels = std::max(pixels, cw * ch);
    }
  } else {
    // No size to read (a TGA, a damaged file): at least a pixel per byte,
    // as an uncompressed picture would hold.
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(aFileName, ec);
    pixels = ec ? 0 : uint64_t(bytes);
  }
  const double perPixel = aModel.BytesPerPixel + aModel.BytesPerPixelPerWriter * aModel.Writers;
  return aModel.FixedBytes + uint64_t(double(pixels) * perPixel);
}

namespace {

uint64_t ReadNumber(const std::string& aPath) {
  std::ifstream f(aPath);
  std::string s;
  if (!(f >> s) || s == "max") return 0;
  return std::strtoull(s.c_str(), nullptr, 10);
}

// The memory cgroup's limit less what it uses; 0 when there is none.
uint64_t CgroupMemoryLeft() {
  std::ifstream f("/proc/self/cgroup");
  uint64_t best = 0;
  for (std::string line; std::getline(f, line);) {
    std::string limitPath, usagePath;
    if (line.rfind("0::", 0) == 0) {  // cgroup v2
      const std::string dir = "/sys/fs/cgroup" + line.substr(3);
      limitPath = dir + "/memory.max";
      usagePath = dir + "/memory.current";
    } else if (const size_t p = line.find(":memory:"); p != std::string::npos) {  // v1
      const std::string dir = "/sys/fs/cgroup/memory" + line.substr(p + 8);
      limitPath = dir + "/memory.limit_in_bytes";
      usagePath = dir + "/memory.usage_in_bytes";
    } else {
      continue;
    }
    const uint64_t limit = ReadNumber(limitPath);
    // v1 writes "no limit" as a number near 2^63.
    if (limit == 0 || limit >= (uint64_t(1) << 60)) continue;
    const uint64_t used = ReadNumber(usagePath);
    const uint64_t left = limit > used ? limit - used : 1;
    if (best == 0 || left < best) best = left;
  }
  return best;
}

}  // namespace

uint64_t AvailableMemory() {
  if (const char* e = std::getenv("QUENBRILL_MEMORY_LIMIT"); e && *e) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(e, &end, 10);
    if (errno == 0 && *end == '\0' && v > 0) return v;
  }
  uint64_t avail = 0;
  std::ifstream f("/proc/meminfo");
  for (std::string key; f >> key;) {
    uint64_t kb = 0;
    f >> kb;
    if (key == "MemAvailable:") {
      avail = kb * 1024;
      break;
    }
    f.ignore(1 << 10, '\n');
  }
  const uint64_t cgroup = CgroupMemoryLeft();
  if (cgroup > 0 && (avail == 0 || cgroup < avail)) avail = cgroup;
  if (avail == 0) return uint64_t(1) << 30;  // unknown: assume 1 GiB
  return avail - std::min(avail / 8, uint64_t(1) << 30);
}

}  // namespace qbcli
